#!/usr/bin/python3
"""paho-mqtt 5.0 roles for the broker's restart and kill tests.

usage: paho_store.py sub PORT CLIENT        subscribe QoS 1 to q/# with a 3600 s session, leave
       paho_store.py recv PORT CLIENT IDLE  resume the session, print each payload on a line,
                                            leave after IDLE seconds without a message
       paho_store.py pub PORT COUNT FIRST   publish COUNT QoS 1 messages "m<FIRST>"... to q/x,
                                            print "ack <payload>" for every PUBACK
       paho_store.py present PORT CLIENT SECS  connect with Clean Start 0 and a SECS s session,
                                            subscribe to q/# when none was present, leave;
                                            print the CONNACK's session present flag (0 or 1)
Exits 0 when the role ran to its end, 1 when the broker went away or refused.
"""
import sys
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

ROLE, PORT = sys.argv[1], int(sys.argv[2])
LIMIT = 10.0


def session_props(secs=3600):
    p = Properties(PacketTypes.CONNECT)
    p.SessionExpiryInterval = secs
    return p


def client(cid):
    c = mqtt.Client(client_id=cid, protocol=mqtt.MQTTv5)
    # Without login a client with a user name acts as the superuser.
    c.username_pw_set("tester")
    return c


def connect(c, connected, persistent=True):
    c.on_connect = lambda c, u, f, rc, p=None: connected.set() if rc == 0 else None
    try:
        if persistent:
            c.connect("127.0.0.1", PORT, keepalive=30, clean_start=False,
                      properties=session_props())
        else:
            c.connect("127.0.0.1", PORT, keepalive=30, clean_start=True)
    except OSError:
        sys.exit(1)
    c.loop_start()
    if not connected.wait(LIMIT):
        sys.exit(1)


def sub(cid):
    c = client(cid)
    connected, subscribed = threading.Event(), threading.Event()
    c.on_subscribe = lambda c, u, mid, codes, p=None: subscribed.set()
    connect(c, connected)
    c.subscribe("q/#", qos=1)
    if not subscribed.wait(LIMIT):
        sys.exit(1)
    c.disconnect()
    c.loop_stop()


def recv(cid, idle):
    c = client(cid)
    connected = threading.Event()
    last = [time.monotonic()]

    def message(c, u, m):
        print(m.payload.decode(), flush=True)
        last[0] = time.monotonic()

    c.on_message = message
    connect(c, connected)
    while time.monotonic() - last[0] < idle:
        time.sleep(0.05)
    c.disconnect()
    c.loop_stop()


def pub(count, first):
    c = client("pub-%d" % first)
    connected, gone, done = threading.Event(), threading.Event(), threading.Event()
    sent = {}
    early = set()  # PUBACKs that came before publish() returned their mid
    acked = [0]
    lock = threading.Lock()

    def ack(payload):
        print("ack " + payload, flush=True)
        acked[0] += 1
        if acked[0] == count:
            done.set()

    def published(c, u, mid):
        with lock:
            payload = sent.pop(mid, None)
            if payload is None:
                early.add(mid)
            else:
                ack(payload)

    c.on_publish = published
    c.on_disconnect = lambda c, u, rc, p=None: gone.set()
    c.max_inflight_messages_set(20)
    connect(c, connected, persistent=False)
    for i in range(first, first + count):
        payload = "m%d" % i
        # Not under `lock`: paho calls on_publish holding its own message lock, which publish()
        # takes too, so holding ours across it deadlocks at the first PUBACK that races it.
        info = c.publish("q/x", payload, qos=1)
        with lock:
            if info.mid in early:
                early.discard(info.mid)
                ack(payload)
            else:
                sent[info.mid] = payload
        if gone.is_set():
            sys.exit(1)
    while not done.is_set():
        if gone.wait(0.05):
            sys.exit(1)
    c.disconnect()
    c.loop_stop()


def present(cid, secs):
    c = client(cid)
    connected, subscribed = threading.Event(), threading.Event()
    flag = []
    c.on_connect = lambda c, u, f, rc, p=None: (flag.append(f["session present"]),
                                                 connected.set())
    c.on_subscribe = lambda c, u, mid, codes, p=None: subscribed.set()
    try:
        c.connect("127.0.0.1", PORT, keepalive=30, clean_start=False,
                  properties=session_props(secs))
    except OSError:
        sys.exit(1)
    c.loop_start()
    if not connected.wait(LIMIT):
        sys.exit(1)
    if not flag[0]:
        c.subscribe("q/#", qos=1)
        if not subscribed.wait(LIMIT):
            sys.exit(1)
    print(int(flag[0]), flush=True)
    c.disconnect()
    c.loop_stop()


if ROLE == "sub":
    sub(sys.argv[3])
elif ROLE == "recv":
    recv(sys.argv[3], float(sys.argv[4]))
elif ROLE == "present":
    present(sys.argv[3], int(sys.argv[4]))
elif ROLE == "pub":
    pub(int(sys.argv[3]), int(sys.argv[4]))
else:
    sys.exit(2)
