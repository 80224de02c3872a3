#!/usr/bin/env python3
"""A TCP relay in front of an internode port that counts the requests passing through it by
opcode, for connections that open with the token handshake.

Client-to-server bytes of a connection: the connector's two handshake frames (each the u32
big-endian length 32 and 32 bytes), then message frames: u32 big-endian length L, a codec byte,
L - 1 bytes. With codec 0 the first of them is the request's opcode; a compressed request
(codec 1 or 2) is counted under "compressed" (requests below 256 bytes are never compressed).

Run as a program, it prints "ready HOST:PORT" once it listens, then answers one command per
line on standard input: "counts" prints the counts as a JSON object (opcode text -> number);
"quit" or the end of standard input stops it.
"""

import argparse
import json
import socket
import struct
import sys
import threading

HANDSHAKE_BYTES = 2 * (4 + 32)


class Counter:
    def __init__(self, listen, target):
        self.target = target
        self.counts = {}
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(listen)
        self.listener.listen(64)
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.relay, args=(client,), daemon=True).start()

    def count(self, key):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + 1

    def relay(self, client):
        try:
            server = socket.create_connection(self.target, timeout=10)
        except OSError:
            client.close()
            return
        server.settimeout(None)
        threading.Thread(target=self.pump, args=(server, client), daemon=True).start()
        self.pump(client, server, parse=True)

    def pump(self, src, dst, parse=False):
        buf = b""
        skipped = 0
        try:
            while True:
                chunk = src.recv(65536)
                if not chunk:
                    break
                dst.sendall(chunk)
                if not parse:
                    continue
                if skipped < HANDSHAKE_BYTES:
                    take = min(HANDSHAKE_BYTES - skipped, len(chunk))
                    skipped += take
                    chunk = chunk[take:]
                buf += chunk
                while len(buf) >= 6:
                    (length,) = struct.unpack(">I", buf[:4])
                    if len(buf) < 4 + length:
                        break
                    codec, op = buf[4], buf[5]
                    self.count(str(op) if codec == 0 else "compressed")
                    buf = buf[4 + length:]
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()


def hostport(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True, type=hostport)
    parser.add_argument("--target", required=True, type=hostport)
    args = parser.parse_args()
    counter = Counter(args.listen, args.target)
    print("ready %s:%d" % counter.listener.getsockname(), flush=True)
    for line in sys.stdin:
        command = line.strip()
        if command == "counts":
            with counter.lock:
                print(json.dumps(counter.counts), flush=True)
        elif command == "quit":
            break
        else:
            print(json.dumps({"error": "unknown command " + command}), flush=True)


if __name__ == "__main__":
    main()
