"""Asks promtool what Prometheus answers for PromQL expressions over given series, and writes
promtool rule-test files holding those answers."""
import os
import re
import subprocess
import sys
import tempfile


def go_duration(seconds):
    # How promtool prints an evaluation time: 0s, 45s, 10m, 10m30s, 1h35m17s.
    h, rest = divmod(seconds, 3600)
    m, sec = divmod(rest, 60)
    text = (f'{h}h' if h else '') + (f'{m}m' if m else '') + (f'{sec}s' if sec else '')
    return text or '0s'


def q(s):
    return "'" + s.replace("'", "''") + "'"


def write(path, series, cases, header=''):
    """cases: (expr, eval seconds, [(labels, value)]); an empty list expects no sample."""
    with open(path, 'w') as f:
        f.write(header + 'tests:\n  - interval: 1m\n    input_series:\n')
        for s, v in series:
            f.write(f'      - series: {q(s)}\n        values: {q(v)}\n')
        f.write('    promql_expr_test:\n')
        for e, t, samples in cases:
            f.write(f'      - expr: {q(e)}\n        eval_time: {t}s\n')
            if not samples:
                f.write('        exp_samples: []\n')
                continue
            f.write('        exp_samples:\n')
            for lab, val in samples:
                f.write(f'          - labels: {q(lab)}\n            value: {val}\n')


def answers(series, exprs):
    """{(expr, seconds): ('err', text) | ('got', [(labels, value text)])} for (expr, seconds)."""
    # Every case first expects nothing; promtool's failure report then says what it got.
    with tempfile.TemporaryDirectory() as tmp:
        probe = os.path.join(tmp, 'probe.yaml')
        write(probe, series, [(e, t, []) for e, t in exprs])
        out = subprocess.run(['promtool', 'test', 'rules', probe], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True).stdout
    raw = {}
    cur = None
    for line in out.splitlines():
        m = re.match(r'\s+expr: "(.*)", time: (\S+),(?: err: (.*))?$', line)
        if m:
            cur = (m.group(1).encode().decode('unicode_escape'), m.group(2))
            raw[cur] = ('err', m.group(3)) if m.group(3) else ('got', '')
            continue
        m = re.match(r'\s+got: (.*)$', line)
        if m and cur is not None:
            raw[cur] = ('got', m.group(1))
    result = {}
    for e, t in exprs:
        r = raw.get((e, go_duration(t)), ('got', ''))
        if r[0] == 'err':
            result[(e, t)] = r
            continue
        samples = []
        for m in re.finditer(r'(\{[^}]*\}) (\S+?)(?:,|$)', r[1]):
            lab, val = m.group(1), m.group(2)
            val = val.replace('+Inf', '.Inf').replace('-Inf', '-.Inf')
            if val == 'Inf':
                val = '.Inf'
            # {__name__="a", inst="1"} -> {__name__="a",inst="1"}
            samples.append((lab.replace('", ', '",'), val))
        result[(e, t)] = ('got', samples)
    return result


def stable_answers(name, series, cases, runs=6):
    """The answers that every run agrees on. promtool loads the series in no fixed order, and
    some results (a running mean, a tie that topk breaks) depend on it: those are left out."""
    first = answers(series, cases)
    for _ in range(runs - 1):
        again = answers(series, cases)
        for key in list(first):
            if again[key] != first[key]:
                print(f'{name}: {key[0]} at {key[1]}s: left out, promtool answers vary',
                      file=sys.stderr)
                del first[key]
    return first
