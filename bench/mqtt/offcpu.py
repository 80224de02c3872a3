#!/usr/bin/env python3
"""Off-CPU time per blocking stack, from sched:sched_switch recorded on the broker's cpus.

A thread's time off the CPU runs from its switch-out (whose stack says where it blocked) to the
next switch-in that names it, so the recording must be system-wide on the cpus the broker is
pinned to (switch-ins happen in other tasks' context):

  perf record -e sched:sched_switch --call-graph dwarf,16384 -C 0-6 -o off.data -- sleep 1
  perf script -i off.data -F comm,pid,tid,cpu,time,event,trace,ip,sym | \\
    bench/mqtt/offcpu.py BROKER_PID
"""
import collections
import re
import sys

SKIP = ('schedule', 'futex', 'syscall', 'entry_SYSCALL', 'do_sys', '__x64', 'lll_',
        'pthread_cond', 'clockwait', 'wait_woken', 'sk_wait', 'tcp_recv', 'sock_recv', 'recvfrom',
        '_Function_handler', 'run_sized', 'start_thread', 'clone', '__variant', 'inlined',
        '[unknown]')
HEAD = re.compile(r'^\s*(\S.*?)\s+(\d+)/(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+sched:sched_switch:\s+(.*)$')
EVENT = re.compile(r'prev_comm=(.*?) prev_pid=(\d+) .*prev_state=(\S+) ==> next_comm=(.*?) '
                   r'next_pid=(\d+)')


def main():
    broker = sys.argv[1]
    out_at = {}
    by_stack = collections.Counter()
    by_comm = collections.Counter()

    def close(event):
        if event is None:
            return
        t, pid, prev, state, nxt, frames, comm = event
        if nxt in out_at:
            t0, key, who = out_at.pop(nxt)
            by_stack[key] += t - t0
            by_comm[who] += t - t0
        if pid == broker and not state.startswith('R'):
            kept = [f for f in frames if not any(k in f for k in SKIP)]
            out_at[prev] = (t, ' <- '.join(kept[:5]), comm)

    event = None
    for line in sys.stdin:
        m = HEAD.match(line)
        if m:
            close(event)
            comm, pid, _tid, _cpu, t, rest = m.groups()
            e = EVENT.search(rest)
            event = [float(t), pid, e.group(2), e.group(3), e.group(5), [], comm] if e else None
        elif event is not None and line.strip():
            parts = line.strip().split(None, 1)
            if len(parts) == 2:
                sym = re.sub(r'\+0x[0-9a-f]+', '', parts[1])
                event[5].append(re.sub(r'\(.*', '', sym))
    close(event)
    total = sum(by_stack.values()) or 1.0
    print(f'off-CPU thread-seconds: {total:.2f}')
    for comm, v in by_comm.most_common(8):
        print(f'  {comm:20s} {v:7.2f} s')
    for key, v in by_stack.most_common(25):
        print(f'{v:7.2f} s {100 * v / total:5.1f}%  {key[:230]}')


if __name__ == '__main__':
    main()
