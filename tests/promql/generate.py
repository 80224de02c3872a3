#!/usr/bin/env python3
"""Writes generated.yaml: random PromQL expressions over a fixed set of series, each with the
answer promtool gives for it. Expressions Prometheus refuses, whose answer holds a NaN
(promtool cannot compare one) or whose answer changes between promtool runs, are left out.

    tests/promql/generate.py [seed] [count]   # run from anywhere; needs promtool on PATH
"""
import os
import random
import sys

from promtool_answers import stable_answers, write
random.seed(int(sys.argv[1]) if len(sys.argv) > 1 else 1)

series = [
 ('a{job="x",inst="1"}', '5 4 3 2 1 0 -1 stale 2 3'),
 ('a{job="y",inst="2"}', '1+1x15'),
 ('b{job="x",inst="1"}', '3 _ _ 6 stale _ 7x5'),
 ('b{job="y",inst="3"}', '4 0 -2 NaN 8 8 8'),
 ('c{job="x",team="t"}', '10x12'),
 ('c{job="y"}', '-3+0.5x20'),
 ('e{job="z",inst="9"}', '0 1 _x6 Inf -Inf 2'),
]
metrics = ['a', 'b', 'c', 'e', 'a{job="x"}', 'b{inst!="1"}', '{__name__=~"a|c"}', 'c{team=""}', 'nothing']
nums = ['0', '1', '2', '-1', '0.5', '3', 'NaN', 'Inf', '-0']
arith = ['+', '-', '*', '/', '%', '^']
cmp_ = ['>', '<', '>=', '<=', '==', '!=']
sets = ['and', 'or', 'unless']
fns = ['max_over_time', 'min_over_time', 'sum_over_time', 'count_over_time', 'last_over_time', 'avg_over_time', 'present_over_time',
       'rate', 'irate', 'increase', 'delta', 'idelta', 'deriv', 'changes', 'resets', 'stddev_over_time', 'stdvar_over_time']
aggs = ['sum', 'avg', 'min', 'max', 'count', 'group', 'stddev', 'stdvar']
maths = ['abs', 'ceil', 'floor', 'sqrt', 'exp', 'ln', 'sgn', 'round', 'hour', 'day_of_week']
def mod():
    r = random.random()
    if r < 0.5: return ''
    lab = random.choice(['job', 'inst', 'team', 'job, inst', ''])
    return random.choice(['on', 'ignoring']) + '(' + lab + ') '
def group():
    if random.random() < 0.7: return ''
    return random.choice(['group_left', 'group_right']) + random.choice(['', '(team)', '(inst)']) + ' '
def vec(d):
    r = random.random()
    if d <= 0 or r < 0.3:
        m = random.choice(metrics)
        r2 = random.random()
        if r2 < 0.15: m += ' offset ' + random.choice(['1m', '3m'])
        elif r2 < 0.25: m += ' @ ' + random.choice(['60', '300', '420.5', 'start()', 'end()'])
        return m
    if r < 0.45:
        f = random.choice(fns)
        if random.random() < 0.5:
            return f'{f}({random.choice(metrics)}[{random.choice(["1m","3m","5m","150s"])}])'
        step = random.choice(['', '1m', '30s', '2m', '90s'])
        tail = random.choice(['', '', ' offset 2m', ' @ 300', ' @ end()', ' offset 1m @ start()', ' @ 90.5'])
        return f'{f}(({vec(d-1)})[{random.choice(["3m","5m","150s"])}:{step}]{tail})'
    if r < 0.6:
        return f'({vec(d-1)}) {random.choice(arith+cmp_)} {random.choice(["bool ",""]) if random.random()<0.3 else ""}{sca(d-1)}'.replace('+ bool','+').replace('- bool','-').replace('* bool','*').replace('/ bool','/').replace('% bool','%').replace('^ bool','^')
    if r < 0.85:
        op = random.choice(arith + cmp_)
        b = 'bool ' if op in cmp_ and random.random() < 0.4 else ''
        m = mod()
        g = group() if m else ''
        return f'({vec(d-1)}) {op} {b}{m}{g}({vec(d-1)})'
    if r < 0.9:
        op = random.choice(sets)
        return f'({vec(d-1)}) {op} {mod()}({vec(d-1)})'
    if r < 0.97:
        grouping = random.choice(['', ' by (job)', ' without (inst)', ' by (job, team)'])
        k = random.choice(['1', '2', '0.5'])
        return random.choice([f'{random.choice(aggs)}{grouping} ({vec(d-1)})',
                              f'{random.choice(["topk", "bottomk"])}{grouping} ({k}, {vec(d-1)})',
                              f'quantile{grouping} ({random.choice(["0", "0.5", "0.9"])}, {vec(d-1)})',
                              f'{random.choice(maths)}({vec(d-1)})',
                              f'clamp({vec(d-1)}, {random.choice(["0, 5", "-1, 1", "3, 2"])})',
                              f'label_replace({vec(d-1)}, "job", "j$1", "inst", "(.*)")',
                              f'count_values("val", {vec(d-1)})'])
    return random.choice([f'vector({sca(d-1)})', f'absent({random.choice(metrics)})', '-' + vec(d-1), f'-({vec(d-1)})',
        f'absent_over_time({random.choice(metrics)}[{random.choice(["1m","3m"])}])', f'absent(({vec(d-1)}))', f'vector(scalar({vec(d-1)}))'])
def sca(d):
    r = random.random()
    if d <= 0 or r < 0.6: return random.choice(nums)
    if r < 0.75: return 'time()'
    if r < 0.9: return f'scalar({vec(d-1)})'
    return f'({sca(d-1)} {random.choice(arith)} {sca(d-1)})'
def expr():
    return vec(3) if random.random() < 0.9 else f'{sca(2)} {random.choice(cmp_)} bool {sca(2)}'
n = int(sys.argv[2]) if len(sys.argv) > 2 else 400
exprs = [(expr(), random.choice(range(0, 16)) * 60 + random.choice([0, 0, 15, 30, 45, 59]))
         for _ in range(n)]


results = stable_answers('generated.yaml', series, exprs)
cases = []
skipped = 0
for e, t in exprs:
    kind, samples = results.get((e, t), ('err', None))
    if kind == 'err' or any('NaN' in v for _, v in samples):
        skipped += 1; continue
    cases.append((e, t, samples))
seed = sys.argv[1] if len(sys.argv) > 1 else '1'
write(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'generated.yaml'), series, cases,
      f'# Written by generate.py (seed {seed}, {n} expressions); every answer is promtool\'s.\n')
print('cases', len(cases), 'left out', skipped, file=sys.stderr)
