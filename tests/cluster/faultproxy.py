#!/usr/bin/env python3
"""A TCP relay that injects faults, one direction at a time.

Each accepted connection is relayed to the target. Every direction (c2s: client to server,
s2c: server to client) has a mode:

  pass                 bytes are relayed as they arrive
  blackhole            bytes are read and dropped; nothing is relayed, nothing is closed
  reset                the connection is closed with a TCP reset as soon as bytes arrive
  delay MS JITTER      every chunk is relayed MS +/- JITTER milliseconds after it arrived,
                       in order (a chunk never overtakes the one before it)

A rule may be limited to clients of one source address, so that a proxy in front of node B can
cut off node A alone. A new rule for a direction and source replaces the old one; "pass" with no
source clears every rule of that direction. Modes apply to bytes that arrive after the change,
also on connections that are already open.

Run as a program, it prints "ready HOST:PORT" once it listens and then reads one command per
line from standard input, answering "ok" or "error: ...":

  set DIRECTION MODE [MS JITTER] [from SOURCE]      DIRECTION is c2s, s2c or both
  quit

It exits when standard input closes, so a proxy never outlives the fixture that started it.
"""

import argparse
import random
import select
import socket
import struct
import sys
import threading
import time

DIRECTIONS = ("c2s", "s2c")


class Rule:
    def __init__(self, mode="pass", delay_ms=0.0, jitter_ms=0.0):
        if mode not in ("pass", "blackhole", "reset", "delay"):
            raise ValueError("unknown mode " + mode)
        if delay_ms < 0 or jitter_ms < 0 or jitter_ms > delay_ms:
            raise ValueError("delay and jitter must satisfy 0 <= jitter <= delay")
        self.mode = mode
        self.delay_ms = float(delay_ms)
        self.jitter_ms = float(jitter_ms)


class FaultProxy:
    """The relay itself; `close` stops it and every connection it holds."""

    def __init__(self, listen, target, seed=None):
        self.target = target
        self._rules = {d: {None: Rule()} for d in DIRECTIONS}
        self._lock = threading.Lock()
        self._rng = random.Random(seed)
        self._closed = threading.Event()
        self._conns = set()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(listen)
        self._listener.listen(128)
        self.address = self._listener.getsockname()
        self._accept_thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._accept_thread.start()

    def set(self, direction, mode, delay_ms=0.0, jitter_ms=0.0, source=None):
        rule = Rule(mode, delay_ms, jitter_ms)
        directions = DIRECTIONS if direction == "both" else (direction,)
        for d in directions:
            if d not in DIRECTIONS:
                raise ValueError("unknown direction " + d)
        with self._lock:
            for d in directions:
                if mode == "pass" and source is None:
                    self._rules[d] = {None: rule}
                else:
                    self._rules[d][source] = rule

    def rule(self, direction, source):
        with self._lock:
            rules = self._rules[direction]
            return rules.get(source) or rules[None]

    def _due(self, rule):
        with self._lock:
            jitter = self._rng.uniform(-rule.jitter_ms, rule.jitter_ms)
        return time.monotonic() + (rule.delay_ms + jitter) / 1000.0

    def close(self):
        self._closed.set()
        try:
            self._listener.close()
        except OSError:
            pass
        with self._lock:
            conns = list(self._conns)
        for s in conns:
            _close_quietly(s)

    def _accept_loop(self):
        while not self._closed.is_set():
            try:
                client, peer = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client, peer[0]), daemon=True).start()

    def _serve(self, client, source):
        try:
            server = socket.create_connection(self.target, timeout=5)
            server.settimeout(None)
        except OSError:
            _reset(client)
            return
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._lock:
            self._conns.update((client, server))
        done = threading.Event()
        pumps = [
            threading.Thread(target=self._pump, args=(client, server, "c2s", source, done),
                             daemon=True),
            threading.Thread(target=self._pump, args=(server, client, "s2c", source, done),
                             daemon=True),
        ]
        for p in pumps:
            p.start()
        for p in pumps:
            p.join()
        for s in (client, server):
            _close_quietly(s)
        with self._lock:
            self._conns.difference_update((client, server))

    def _pump(self, src, dst, direction, source, done):
        # Chunks wait in `pending` until they are due; the sender keeps their order.
        pending = []
        cond = threading.Condition()
        eof = [False]

        def sender():
            while True:
                with cond:
                    while not pending and not eof[0] and not done.is_set():
                        cond.wait(0.1)
                    if done.is_set() or (eof[0] and not pending):
                        break
                    due, data = pending[0]
                    wait = due - time.monotonic()
                    if wait > 0:
                        cond.wait(wait)
                        continue
                    pending.pop(0)
                try:
                    dst.sendall(data)
                except OSError:
                    done.set()
                    return
            if not done.is_set():
                # This direction has ended; the other one may still be relaying.
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        out = threading.Thread(target=sender, daemon=True)
        out.start()
        last_due = 0.0
        try:
            while not done.is_set():
                ready, _, _ = select.select([src], [], [], 0.1)
                if not ready:
                    continue
                data = src.recv(65536)
                if not data:
                    break
                rule = self.rule(direction, source)
                if rule.mode == "blackhole":
                    continue
                if rule.mode == "reset":
                    _reset(src)
                    _reset(dst)
                    done.set()
                    break
                due = self._due(rule) if rule.mode == "delay" else time.monotonic()
                last_due = max(last_due, due)
                with cond:
                    pending.append((last_due, data))
                    cond.notify()
        except (OSError, ValueError):
            # ValueError: select on a socket that close or the other direction's reset closed.
            done.set()
        with cond:
            eof[0] = True
            cond.notify()
        out.join()


def _reset(s):
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    _close_quietly(s)


def _close_quietly(s):
    try:
        s.close()
    except OSError:
        pass


def _addr(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def _command(proxy, line):
    words = line.split()
    source = None
    if len(words) >= 2 and words[-2] == "from":
        source = words[-1]
        words = words[:-2]
    if len(words) < 3 or words[0] != "set":
        raise ValueError("expected: set DIRECTION MODE [MS JITTER] [from SOURCE]")
    direction, mode = words[1], words[2]
    numbers = [float(w) for w in words[3:]]
    if mode == "delay" and len(numbers) != 2:
        raise ValueError("delay takes MS and JITTER")
    if mode != "delay" and numbers:
        raise ValueError(mode + " takes no numbers")
    proxy.set(direction, mode, *numbers, source=source)


def main():
    parser = argparse.ArgumentParser(description="TCP relay with per-direction faults")
    parser.add_argument("--listen", required=True, help="HOST:PORT to listen on")
    parser.add_argument("--target", required=True, help="HOST:PORT to relay to")
    parser.add_argument("--seed", type=int, default=None, help="seed of the jitter")
    args = parser.parse_args()
    proxy = FaultProxy(_addr(args.listen), _addr(args.target), seed=args.seed)
    print("ready %s:%d" % proxy.address, flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        if line == "quit":
            break
        try:
            _command(proxy, line)
            print("ok", flush=True)
        except ValueError as e:
            print("error: %s" % e, flush=True)
    proxy.close()


if __name__ == "__main__":
    main()
