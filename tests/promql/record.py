#!/usr/bin/env python3
"""Writes the function and aggregation rule files below from the series and expressions listed
here, each expectation being the answer promtool gave. An answer holding NaN is kept as two
cases promtool can compare: the elements that are numbers (`E unless E != E`) and where the
NaN are (`E != bool E`).

    tests/promql/record.py [file.yaml ...]   # run from anywhere; needs promtool on PATH
"""
import os
import sys

from promtool_answers import stable_answers, write

HERE = os.path.dirname(os.path.abspath(__file__))
M = 60


def cross(fns, args, times):
    return [(f'{f}({a})', t) for f in fns for a in args for t in times]


# Counters and gauges with resets, NaN, infinities, stale markers and lone samples.
RANGE_SERIES = [
    ('c{j="lin"}', '0+60x10'),
    ('c{j="reset"}', '10 20 5 15 25 3 30'),
    ('c{j="nan"}', '1 2 NaN 4 NaN NaN 7'),
    ('c{j="inf"}', '1 Inf 3 -Inf 5 Inf Inf'),
    ('c{j="stale"}', '1 2 stale 4 5 stale _ 8'),
    ('c{j="one"}', '_x4 7'),
    ('c{j="late"}', '_x3 100 101 102 103'),
    ('g{j="x"}', '5 3 8 1 9 2 7 7 7'),
    ('g{j="neg"}', '-5 -1 -3 0 -0 2 -2'),
    ('g{j="big"}', '1e308 1e308 -1e308 1e300 1e308'),
]
RANGE_FNS = ['rate', 'irate', 'increase', 'delta', 'idelta', 'deriv', 'changes', 'resets',
             'avg_over_time', 'min_over_time', 'max_over_time', 'sum_over_time',
             'count_over_time', 'last_over_time', 'present_over_time', 'stddev_over_time',
             'stdvar_over_time']
RANGE_CASES = (
    cross(RANGE_FNS, ['c[1m]', 'c[3m]', 'g[5m]', 'c[150s] offset 1m'], [4 * M, 6 * M + 30])
    + cross(['rate', 'increase', 'delta', 'deriv', 'stddev_over_time', 'changes'],
            ['c[10m]', 'g[10m]', 'c[4m] @ 300'], [9 * M])
    + cross(['rate', 'irate', 'resets', 'avg_over_time', 'max_over_time'],
            ['(c * 2)[3m:1m]', 'g[5m:2m]', 'max_over_time(c[2m])[4m:30s]'], [6 * M])
    + [(f'predict_linear({a}, {s})', t) for a in ['c[3m]', 'g[5m]', 'c[5m:1m]']
       for s in ['0', '60', '-30.5'] for t in [4 * M, 6 * M]]
    + [(f'quantile_over_time({p}, {a})', t) for a in ['c[3m]', 'g[6m]']
       for p in ['0', '0.25', '0.5', '0.9', '1', '-0.1', '2'] for t in [4 * M, 6 * M]]
)

MATH_SERIES = [
    ('m{k="a"}', '2.5 -2.5 0.5 -0.5 7 -0 NaN'),
    ('m{k="b"}', '1.49 -1.51 100 0.001 Inf -Inf 12.25'),
    ('m{k="c"}', '-3 1e10 stale 4 9 2 1'),
    ('m{k="d"}', '-1e-10 stale _ stale 16 _ stale'),
    ('t{k="date"}', '0 -1 951782400 951868799 1709251199 4107542400 -62135596800'),
]
MATH_FNS = ['abs', 'ceil', 'floor', 'sqrt', 'exp', 'ln', 'log2', 'log10', 'sgn', 'round']
DATE_FNS = ['minute', 'hour', 'day_of_week', 'day_of_month', 'day_of_year', 'days_in_month',
            'month', 'year']
MATH_CASES = (
    [(f'{f}(m)', t * M) for f in MATH_FNS for t in range(7)]
    + [(f'{f}(m, {p})', t * M) for f, p in [('round', '5'), ('round', '0.1'), ('clamp_min', '0'),
                                            ('clamp_max', '1'), ('clamp', '-1, 2')]
       for t in range(7)]
    + [(f'{f}(t)', t * M) for f in DATE_FNS for t in range(7)]
    + [(f'{f}()', t) for f in DATE_FNS for t in [0, 95 * M + 17]]
    + [('timestamp(m)', 3 * M + 30), ('timestamp(m offset 2m)', 5 * M),
       ('timestamp(m @ 90)', 5 * M)]
)

# The last column is all one value, as a mean over three or more values may differ in the
# last bit with the order in which promtool happens to load the series.
AGG_SERIES = [
    ('v{job="b",i="1"}', '1 NaN 1e308 Inf 4'),
    ('v{job="b",i="2"}', '3 1 1e308 -Inf stale'),
    ('v{job="b",i="3"}', '3 NaN 3 Inf 4'),
    ('v{job="b",i="4"}', '2 5 -0 1 4'),
    ('v{job="a",i="1"}', '4 NaN 2 -Inf 4'),
    ('v{job="a",i="2"}', '-1 7 0 5 4'),
    ('w{job="a",i="1"}', '2 2 2 2 2'),
]
# Distinct values at every time, so that no tie decides which element topk or bottomk keeps
# (Prometheus's choice among equal values depends on an order its loader does not fix).
SELECT_SERIES = [
    ('u{job="b",i="1"}', '1 NaN 5 Inf 2'),
    ('u{job="b",i="2"}', '3 1 -1 -Inf stale'),
    ('u{job="b",i="3"}', '6 NaN 2 7 4'),
    ('u{job="b",i="4"}', '2 5 -0 1 8'),
    ('u{job="a",i="1"}', '4 NaN 9 -5 3'),
    ('u{job="a",i="2"}', '-1 7 0.5 5 -4'),
]
FOLDS = ['sum', 'avg', 'min', 'max', 'count', 'stddev', 'stdvar', 'group']
GROUPINGS = ['v', 'by (job) (v)', 'without (i) (v)', 'by (__name__) ({job="a"})',
             'without (job) ({job="a"})', 'by (nothing) (v)']
AGG_CASES = (
    [(f'{op} {g}' if g[0] in 'bw' else f'{op}({g})', t * M)
     for op in FOLDS for g in GROUPINGS for t in range(5)]
    + [(f'quantile({p}, v)', t * M) for p in ['0', '0.5', '0.9', '1', '-1', '2']
       for t in range(5)]
    + [(f'quantile by (job) ({p}, v)', t * M) for p in ['0.25', '0.5'] for t in range(5)]
    + [(f'{op}({k}, u)', t * M) for op in ['topk', 'bottomk']
       for k in ['1', '2', '0', '0.5', '2.9', '10'] for t in range(5)]
    + [(f'{op} by (job) ({k}, u)', t * M) for op in ['topk', 'bottomk'] for k in ['1', '2']
       for t in range(5)]
    + [(f'{op} without (i) (2, u)', t * M) for op in ['topk', 'bottomk'] for t in range(5)]
    + [(f'count_values("val", {e})', t * M)
       for e in ['v', 'v * 0 + 1', 'w'] for t in range(5)]
    + [(f'count_values by (job) ("val", v)', t * M) for t in range(5)]
    + [(f'count_values without (i) ("i", v)', t * M) for t in range(5)]
    + [('topk(1, v) + 0', 0), ('sum(nothing)', 0)]
)

HIST_SERIES = [
    ('h_bucket{job="a",le="1"}', '10 10 5 0 1 NaN'),
    ('h_bucket{job="a",le="2"}', '20 20 3 0 -2 4'),
    ('h_bucket{job="a",le="+Inf"}', '20 30 8 0 3 6'),
    ('h2_bucket{job="a",le="5"}', '1 1 1 1 1 1'),
    ('h_bucket{job="b",le="0.5"}', '1 2 3 4 5 6'),
    ('h_bucket{job="b",le="Inf"}', '2 4 6 8 10 12'),
    ('h_bucket{job="b",le="bad"}', '100 100 100 100 100 100'),
    ('h_bucket{job="c",le="10"}', '5 5 5 5 5 5'),
    ('h_bucket{job="d",le="-1"}', '1 2 3 4 5 6'),
    ('h_bucket{job="d",le="+Inf"}', '4 4 4 4 4 4'),
    ('h_bucket{job="e",le="+Inf"}', '4 4 4 4 4 4'),
    ('h_bucket{job="f",le="1"}', '1 stale 3 3 3 stale'),
    ('h_bucket{job="f",le="+Inf"}', '2 2 stale 4 -Inf 4'),
    ('l{src="aaa",a="x",b="y"}', '1 1 1 1 1 1'),
    ('l{src="aab",a="x"}', '2 2 2 2 2 2'),
    ('l{b="y"}', '3 3 3 3 3 3'),
]
HIST_CASES = (
    [(f'histogram_quantile({p}, h_bucket)', t * M)
     for p in ['0', '0.1', '0.5', '0.9', '0.99', '1', '-1', '1.5'] for t in range(6)]
    + [(f'histogram_quantile(0.5, {e})', 0) for e in ['rate(h_bucket[2m])',
                                                      'sum by (le) (h_bucket)']]
    + [(e, 0) for e in [
        'label_replace(l, "dst", "$1", "src", "(a+)")',
        'label_replace(l, "dst", "$$-${1}a-$1a-$2-$9", "src", "(a)(a)(b)?")',
        'label_replace(l, "dst", "${x}<$x>$y$", "src", "(?P<x>a+)(?P<y>b)?")',
        'label_replace(l, "a", "", "src", ".*")',
        'label_replace(l, "src", "z", "none", "")',
        'label_replace(l, "__name__", "renamed_$1", "src", "(.*)")',
        'label_join(l, "j", "-", "a", "missing", "b")',
        'label_join(l, "j", "")',
        'label_join(l, "a", "+", "src", "__name__")',
        'label_join(l, "b", ",")',
        'sort(l)', 'sort_desc(-l)', 'sort(h_bucket)',
        'vector(time())', 'scalar(l)', 'scalar(l{b="y",a=""})', 'vector(scalar(l{src="aab"}))',
        'absent(l)', 'absent(nothing{job="j",k=""})', 'absent(nothing{job="a",job="b"})',
        'absent(sum(nothing))', 'absent_over_time(l[1m])', 'absent_over_time(none{x="1"}[1m])',
    ]]
)

# The answers below differ from what a reading of the function's plain definition gives.
ALIGNED = {
    'round.yaml': ([('x', '2.5 -2.5 7 -7.5 0.5')],
                   [(e, t * M) for e in ['round(x)', 'round(x, 5)', 'round(x, 0)', 'round(x, -2)']
                    for t in range(5)]),
    'clamp.yaml': ([('x{k="n"}', 'NaN'), ('x{k="v"}', '5')],
                   [(e, 0) for e in ['clamp(x, 0, 10)', 'clamp(x, 10, 0)', 'clamp(x, 5, 5)',
                                     'clamp_min(x, 7)', 'clamp_max(x, 1)']]),
    'min_max_nan.yaml': ([('x{k="1"}', 'NaN NaN NaN'), ('x{k="2"}', '3 NaN 1'),
                          ('x{k="3"}', 'NaN NaN 2')],
                         [(e, t * M) for e in ['min(x)', 'max(x)', 'min by (k) (x)',
                                               'max by (k) (x)', 'min_over_time(x[2m])',
                                               'max_over_time(x[2m])', 'max_over_time(x[1m])']
                          for t in range(3)]),
    'changes_nan.yaml': ([('x{k="a"}', '1 NaN NaN'), ('x{k="b"}', 'NaN 1 NaN'),
                          ('x{k="c"}', '3 NaN 1')],
                         [(e, 2 * M) for e in ['changes(x[2m])', 'resets(x[2m])',
                                               'changes(x[1m])']]),
    'rate_nan.yaml': ([('x{k="a"}', '1 2 NaN 4 5'), ('x{k="b"}', '1 NaN'), ('x{k="c"}', 'NaN 4'),
                       ('x{k="d"}', '5 NaN 2')],
                      [(f'{f}(x[{r}])', t * M) for f in ['rate', 'irate', 'increase', 'delta',
                                                         'idelta']
                       for r in ['1m', '2m', '4m'] for t in [1, 2, 3, 4]]),
    'quantile_nan.yaml': ([('x{k="a"}', '1 NaN 4 2'), ('x{k="b"}', 'NaN 3 -Inf 9'),
                           ('x{k="c"}', '5 5 NaN 7')],
                          [(e, t * M) for e in ['quantile(0.5, x)', 'quantile(0, x)',
                                                'quantile(0.75, x)', 'quantile(1, x)',
                                                'quantile_over_time(0.5, x[3m])',
                                                'quantile_over_time(0.2, x[3m])',
                                                'quantile_over_time(0, x[3m])']
                           for t in range(4)]),
    'topk_nan.yaml': ([('x{k="a"}', 'NaN 3 NaN'), ('x{k="b"}', '1 4 8'), ('x{k="c"}', '2 5 3'),
                       ('y{k="1"}', '1'), ('y{k="2"}', '3'), ('y{k="3"}', '3'), ('y{k="4"}', '2'),
                       ('z{k="a"}', 'NaN'), ('z{k="b"}', '5'), ('w{k="a"}', 'NaN'),
                       ('w{k="b"}', '1')],
                      [(f'{op}({k}, x)', t * M) for op in ['topk', 'bottomk']
                       for k in ['1', '2', '3'] for t in range(3)]
                      + [('topk(2, y)', 0), ('topk(2, w)', 0), ('bottomk(1, z)', 0),
                         ('topk(1, z)', 0)]),
    'sort_nan.yaml': ([('x{k="a"}', 'NaN'), ('x{k="b"}', '1'), ('x{k="c"}', '-Inf'),
                       ('x{k="d"}', '1')],
                      [('sort(x)', 0), ('sort_desc(x)', 0)]),
    'count_values_inf.yaml': ([('x{k="a"}', 'Inf'), ('x{k="b"}', '-Inf'), ('x{k="c"}', 'NaN'),
                               ('x{k="d"}', '1e21'), ('x{k="e"}', '-0'), ('x{k="f"}', '1e-7'),
                               ('x{k="g"}', '0.1'), ('x{k="h"}', '1.5e300')],
                              [('count_values("v", x)', 0)]),
    'avg_overflow.yaml': ([('x{k="a"}', '1e308 1e308 Inf'), ('x{k="b"}', '1e308 -1e308 1e308'),
                           ('y', '2 4 4 4 5 5 7 9'), ('z{k="a"}', '1e308'), ('z{k="b"}', '1e308'),
                           ('z{k="c"}', 'Inf'), ('z{k="d"}', '-Inf')],
                          [('avg(x)', 0), ('avg(x)', 2 * M), ('avg_over_time(x[2m])', 2 * M),
                           ('avg_over_time(y[7m])', 7 * M), ('stddev_over_time(y[7m])', 7 * M),
                           ('stdvar_over_time(y[7m])', 7 * M),
                           ('stddev_over_time(x[2m])', 2 * M), ('avg(z{k=~"a|b"})', 0),
                           ('avg(z{k=~"a|b|c"})', 0), ('avg(z)', 0)]),
    'histogram_first_bucket.yaml': ([('h{le="-Inf"}', '1 0'), ('h{le="+Inf"}', '4 4'),
                                     ('g{le="+Inf"}', '1 1'), ('g{le="Inf"}', '1 2')],
                                    [(f'histogram_quantile({p}, {s})', t * M)
                                     for p in ['0.1', '0.5'] for s in ['h', 'g']
                                     for t in range(2)]),
}

FILES = {
    'range_functions.yaml': ('# Range-vector functions over windows with counter resets, NaN, '
                             'infinities, stale markers\n# and lone samples.\n',
                             RANGE_SERIES, RANGE_CASES),
    'math_functions.yaml': ('# Math and date functions, timestamp().\n', MATH_SERIES,
                            MATH_CASES),
    'aggregation.yaml': ('# Aggregation operators by, without and over the whole vector.\n',
                         AGG_SERIES + SELECT_SERIES, AGG_CASES),
    'shaping.yaml': ('# histogram_quantile, label_replace, label_join, sort, vector, scalar, '
                     'absent.\n', HIST_SERIES, HIST_CASES),
}
for name, (series, cases) in ALIGNED.items():
    FILES['aligned_' + name] = ('# A point where the evaluator follows Prometheus (README).\n',
                                series, cases)


def record(name):
    header, series, cases = FILES[name]
    got = stable_answers(name, series, cases)
    out = []
    split = []
    for e, t in cases:
        if (e, t) not in got:
            continue
        kind, samples = got[(e, t)]
        if kind == 'err':
            print(f'{name}: {e} at {t}s: promtool refuses it: {samples}', file=sys.stderr)
            continue
        if not any('NaN' in v for _, v in samples):
            out.append((e, t))
            continue
        if samples and samples[0][0] != '{}':
            split.append((f'({e}) unless ({e}) != ({e})', t))
        split.append((f'({e}) != bool ({e})', t))
    got.update(stable_answers(name, series, split))
    out = [(e, t, got[(e, t)][1]) for e, t in out + split
           if (e, t) in got and got[(e, t)][0] == 'got']
    write(os.path.join(HERE, name), series, out,
          header + '# Written by record.py; every answer is promtool\'s.\n')


for name in sys.argv[1:] or FILES:
    record(name)
