#!/usr/bin/env python3
"""A TCP relay in front of an internode port that counts the requests passing through it by
opcode, for connections that open with the token handshake.

A token login binds the member id dialed, so a plain relay cannot pass one on: the relay holds
the connector's secret and runs the handshake with each side itself, as the member the connector
dialed (the relay's own address) towards it and as a connector of the target's id towards the
target. What follows the handshake is relayed unchanged.

Client-to-server bytes of a connection: the connector's two handshake frames (each the u32
big-endian length 32 and 32 bytes), then message frames: u32 big-endian length L, a codec byte,
L - 1 bytes. With codec 0 the first of them is the request's opcode; a compressed request
(codec 1 or 2) is counted under "compressed" (requests below 256 bytes are never compressed).

Run as a program, it prints "ready HOST:PORT" once it listens, then answers one command per
line on standard input: "counts" prints the counts as a JSON object (opcode text -> number);
"quit" or the end of standard input stops it.
"""

import argparse
import hashlib
import hmac
import json
import os
import socket
import struct
import sys
import threading

DIALER = b"kvoril internode dialer v2"
ACCEPTOR = b"kvoril internode acceptor v2"


def member_id(text):
    raw = text.encode()
    return struct.pack(">I", len(raw)) + raw


def mac(secret, label, member, a, b):
    return hmac.new(secret, label + member_id(member) + a + b, hashlib.sha256).digest()


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise OSError("end of stream in the handshake")
        out += chunk
    return out


def read_frame(sock):
    (length,) = struct.unpack(">I", read_exact(sock, 4))
    if length != 32:
        raise OSError("handshake frame of %d bytes" % length)
    return read_exact(sock, 32)


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


class Counter:
    def __init__(self, listen, target, secret, target_id):
        self.target = target
        self.secret = secret
        self.target_id = target_id
        self.own_id = "%s:%d" % listen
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
        try:
            self.handshake(client, server)
        except OSError:
            for s in (client, server):
                s.close()
            return
        server.settimeout(None)
        threading.Thread(target=self.pump, args=(server, client), daemon=True).start()
        self.pump(client, server, parse=True)

    def handshake(self, client, server):
        ns_target = read_frame(server)
        ns_own = os.urandom(32)
        client.sendall(frame(ns_own))
        dialer_mac, nc_client = read_frame(client), read_frame(client)
        if not hmac.compare_digest(dialer_mac,
                                   mac(self.secret, DIALER, self.own_id, ns_own, nc_client)):
            raise OSError("the connector's proof does not hold")
        nc_own = os.urandom(32)
        server.sendall(frame(mac(self.secret, DIALER, self.target_id, ns_target, nc_own)) +
                       frame(nc_own))
        acceptor_mac = read_frame(server)
        if not hmac.compare_digest(acceptor_mac,
                                   mac(self.secret, ACCEPTOR, self.target_id, nc_own, ns_target)):
            raise OSError("the target's proof does not hold")
        client.sendall(frame(mac(self.secret, ACCEPTOR, self.own_id, nc_client, ns_own)))

    def pump(self, src, dst, parse=False):
        buf = b""
        try:
            while True:
                chunk = src.recv(65536)
                if not chunk:
                    break
                dst.sendall(chunk)
                if not parse:
                    continue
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
    parser.add_argument("--target-id", required=True, help="the target's member id")
    args = parser.parse_args()
    # The connector's secret comes through the environment, not the process list.
    secret = os.environ["OP_COUNTER_SECRET"].strip().encode()
    counter = Counter(args.listen, args.target, secret, args.target_id)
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
