#!/usr/bin/env python3
"""Writes generated.yaml: random PromQL expressions over a fixed set of series, each with the
answer promtool gives for it. Expressions Prometheus refuses, or whose answer holds a NaN
(promtool cannot compare one), are left out.

    tests/promql/generate.py [seed] [count]   # run from anywhere; needs promtool on PATH
"""
import os
import tempfile
import random
import re
import subprocess
import sys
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
fns = ['max_over_time', 'min_over_time', 'sum_over_time', 'count_over_time', 'last_over_time', 'avg_over_time', 'present_over_time']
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
    if r < 0.95:
        op = random.choice(sets)
        return f'({vec(d-1)}) {op} {mod()}({vec(d-1)})'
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


def go_duration(seconds):
    # How promtool prints an evaluation time: 0s, 45s, 10m, 10m30s.
    m, sec = divmod(seconds, 60)
    text = (f'{m}m' if m else '') + (f'{sec}s' if sec else '')
    return text or '0s'
def q(s): return "'" + s.replace("'", "''") + "'"
def write(path, cases, header=''):
    with open(path, 'w') as f:
        f.write(header + 'tests:\n  - interval: 1m\n    input_series:\n')
        for s, v in series:
            f.write(f'      - series: {q(s)}\n        values: {q(v)}\n')
        f.write('    promql_expr_test:\n')
        for e, t, samples in cases:
            f.write(f'      - expr: {q(e)}\n        eval_time: {t}s\n')
            if not samples:
                f.write('        exp_samples: []\n'); continue
            f.write('        exp_samples:\n')
            for lab, val in samples:
                f.write(f'          - labels: {q(lab)}\n            value: {val}\n')
# Every case first expects nothing; promtool's failure report then says what Prometheus got.
with tempfile.TemporaryDirectory() as tmp:
    probe = os.path.join(tmp, 'probe.yaml')
    write(probe, [(e, t, []) for e, t in exprs])
    out = subprocess.run(['promtool', 'test', 'rules', probe], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True).stdout
results = {}
cur = None
for line in out.splitlines():
    m = re.match(r'\s+expr: "(.*)", time: (\S+),(?: err: (.*))?$', line)
    if m:
        key = (m.group(1).encode().decode('unicode_escape'), m.group(2))
        cur = key
        results[cur] = ('err', m.group(3)) if m.group(3) else ('got', None)
        continue
    m = re.match(r'\s+got: (.*)$', line)
    if m and cur is not None:
        results[cur] = ('got', m.group(1))
cases = []
skipped = 0
for e, t in exprs:
    r = results.get((e, go_duration(t)))
    if r is None:
        cases.append((e, t, [])); continue
    if r[0] == 'err':
        skipped += 1; continue
    got = r[1]
    samples = []
    nan = False
    for m in re.finditer(r'(\{[^}]*\}) (\S+?)(?:,|$)', got):
        lab, val = m.group(1), m.group(2)
        if 'NaN' in val: nan = True
        val = val.replace('+Inf', '.Inf').replace('-Inf', '-.Inf')
        if val == 'Inf': val = '.Inf'
        # {__name__="a", inst="1"} -> a{inst="1"}
        samples.append((lab.replace('", ', '",'), val))
    if nan: skipped += 1; continue
    cases.append((e, t, samples))
seed = sys.argv[1] if len(sys.argv) > 1 else '1'
write(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'generated.yaml'), cases,
      f'# Written by generate.py (seed {seed}, {n} expressions); every answer is promtool\'s.\n')
print('cases', len(cases), 'left out', skipped, file=sys.stderr)
