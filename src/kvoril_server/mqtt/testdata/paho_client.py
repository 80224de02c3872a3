#!/usr/bin/python3
"""MQTT 5.0 scenarios run by paho-mqtt against the broker; prints "ok" or the failure.

usage: paho_client.py SCENARIO PORT [tcp|ws|wss] [CA_FILE]
"""
import sys
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
from paho.mqtt.subscribeoptions import SubscribeOptions

SCENARIO, PORT = sys.argv[1], int(sys.argv[2])
TRANSPORT = sys.argv[3] if len(sys.argv) > 3 else "tcp"
CA = sys.argv[4] if len(sys.argv) > 4 else None
LIMIT = 10.0


def fail(text):
    print("fail: " + text, flush=True)
    sys.exit(1)


class Client:
    def __init__(self, cid, clean=True, expiry=None, user="tester"):
        self.c = mqtt.Client(client_id=cid, protocol=mqtt.MQTTv5,
                             transport="websockets" if TRANSPORT in ("ws", "wss") else "tcp")
        # Without login a client with a user name acts as the superuser.
        if user is not None:
            self.c.username_pw_set(user)
        if TRANSPORT == "wss":
            self.c.tls_set(ca_certs=CA)
        self.messages = []
        self.expiries = []
        self.disconnect_rc = None
        self.connected = threading.Event()
        self.gone = threading.Event()
        self.subacks = []
        self.lock = threading.Lock()
        self.present = None
        self.c.on_connect = self._connect
        self.c.on_message = self._message
        self.c.on_disconnect = self._disconnect
        self.c.on_subscribe = lambda c, u, mid, codes, p=None: self.subacks.append(codes)
        props = None
        if expiry is not None:
            props = Properties(PacketTypes.CONNECT)
            props.SessionExpiryInterval = expiry
        self.c.connect("127.0.0.1", PORT, keepalive=30, clean_start=clean, properties=props)
        self.c.loop_start()
        if not self.connected.wait(LIMIT):
            fail(cid + " did not connect")

    def _connect(self, c, u, flags, rc, p=None):
        self.present = flags["session present"]
        self.connected.set()

    def _message(self, c, u, m):
        with self.lock:
            self.messages.append((m.topic, m.payload.decode(), m.qos, m.retain))
            expiry = getattr(m.properties, "MessageExpiryInterval", None)
            self.expiries.append(expiry)

    def _disconnect(self, c, u, rc, p=None):
        self.disconnect_rc = rc.value if hasattr(rc, "value") else rc
        self.gone.set()

    def sub(self, topic, qos=1, **opts):
        n = len(self.subacks)
        self.c.subscribe(topic, options=SubscribeOptions(qos=qos, **opts))
        wait_for(lambda: len(self.subacks) > n, "suback for " + topic)

    def got(self):
        with self.lock:
            return list(self.messages)

    def stop(self):
        self.c.disconnect()
        self.c.loop_stop()


def wait_for(cond, what, limit=LIMIT):
    until = time.time() + limit
    while not cond():
        if time.time() > until:
            fail("timed out waiting for " + what)
        time.sleep(0.01)


def quiet(seconds=0.3):
    time.sleep(seconds)


def qos():
    sub = Client("qos-sub")
    sub.sub("q/#", qos=2)
    pub = Client("qos-pub")
    for q in (0, 1, 2):
        info = pub.c.publish("q/%d" % q, "m%d" % q, qos=q)
        info.wait_for_publish(LIMIT)
    wait_for(lambda: len(sub.got()) == 3, "three messages")
    got = sorted(sub.got())
    if [(t, p, q) for t, p, q, _ in got] != [("q/0", "m0", 0), ("q/1", "m1", 1), ("q/2", "m2", 2)]:
        fail("got %r" % got)


def takeover():
    first = Client("dup")
    Client("dup")
    if not first.gone.wait(LIMIT):
        fail("first not disconnected")
    if first.disconnect_rc != 142:
        fail("rc %r" % first.disconnect_rc)


def shared():
    subs = [Client("sh%d" % i) for i in range(3)]
    for s in subs:
        s.sub("$share/g/t", qos=0)
    pub = Client("sh-pub")
    for i in range(9):
        pub.c.publish("t", str(i), qos=1).wait_for_publish(LIMIT)
    wait_for(lambda: sum(len(s.got()) for s in subs) == 9, "nine messages")
    counts = [len(s.got()) for s in subs]
    if counts != [3, 3, 3]:
        fail("rotation %r" % counts)


def alias65():
    c = Client("alias")
    props = Properties(PacketTypes.PUBLISH)
    props.TopicAlias = 65
    c.c.publish("a/t", "x", qos=0, properties=props)
    if not c.gone.wait(LIMIT):
        fail("not disconnected")
    if c.disconnect_rc != 0x94:
        fail("rc %r" % c.disconnect_rc)


def nolocal():
    me = Client("nl-me")
    me.sub("n/t", qos=1, noLocal=True)
    other = Client("nl-other")
    other.sub("n/t", qos=1)
    me.c.publish("n/t", "mine", qos=1).wait_for_publish(LIMIT)
    wait_for(lambda: len(other.got()) == 1, "the other's copy")
    quiet()
    if me.got():
        fail("no-local delivered %r" % me.got())


def retain_handling():
    pub = Client("rh-pub")
    pub.c.publish("r/t", "kept", qos=1, retain=True).wait_for_publish(LIMIT)
    for rh, want in ((0, [1, 2]), (1, [1, 1]), (2, [0, 0])):
        c = Client("rh%d" % rh)
        seen = []
        for _ in range(2):
            c.sub("r/t", qos=1, retainHandling=rh)
            quiet()
            seen.append(len(c.got()))
        if seen != want:
            fail("rh %d saw %r" % (rh, seen))
        if c.got() and not c.got()[0][3]:
            fail("retain flag missing: %r" % c.got())


def resume_without_expiry():
    """A Clean Start 0 reconnect without a Session Expiry resumes the session, which then ends
    with that connection."""
    c = Client("res5", clean=True, expiry=600)
    c.sub("res5/t", qos=1)
    c.stop()
    pub = Client("res5-pub")
    pub.c.publish("res5/t", "queued", qos=1).wait_for_publish(LIMIT)
    pub.stop()
    c = Client("res5", clean=False)
    wait_for(lambda: c.got(), "the queued message")
    if c.present != 1 or [m[1] for m in c.got()] != ["queued"]:
        fail("resumed: present %r, got %r" % (c.present, c.got()))
    c.stop()
    quiet()
    c = Client("res5", clean=False, expiry=600)
    if c.present != 0:
        fail("the session outlived a connection without a Session Expiry")
    c.stop()


def offline_message_queueing():
    """Messages published while the client is away arrive when it comes back with Clean Start 0
    and no Session Expiry."""
    c = Client("oq", clean=True, expiry=99999)
    c.sub("oq/#", qos=2)
    c.stop()
    pub = Client("oq-pub")
    for q in (0, 1, 2):
        info = pub.c.publish("oq/%d" % q, "q%d" % q, qos=q)
        if q:
            info.wait_for_publish(LIMIT)
    pub.stop()
    c = Client("oq", clean=False)
    wait_for(lambda: len(c.got()) >= 2, "the queued messages")
    quiet()
    got = sorted(m[1] for m in c.got())
    if got not in (["q1", "q2"], ["q0", "q1", "q2"]):
        fail("got %r" % got)
    c.stop()


def publication_expiry():
    """Queued messages past their Message Expiry are dropped; the others carry what is left."""
    c = Client("pe", clean=True, expiry=99999)
    c.sub("pe/#", qos=2)
    c.stop()
    pub = Client("pe-pub")
    for q in (1, 2):
        for secs in (1, 4):
            props = Properties(PacketTypes.PUBLISH)
            props.MessageExpiryInterval = secs
            pub.c.publish("pe/%d/%d" % (q, secs), "e%d" % secs, qos=q,
                          properties=props).wait_for_publish(LIMIT)
    pub.stop()
    time.sleep(2)
    c = Client("pe", clean=False)
    wait_for(lambda: len(c.got()) >= 2, "the unexpired messages")
    quiet()
    got = sorted(m[0] for m in c.got())
    if got != ["pe/1/4", "pe/2/4"]:
        fail("got %r" % got)
    if any(e is None or e >= 4 for e in c.expiries):
        fail("expiry intervals %r" % c.expiries)
    c.stop()


def anonymous():
    """A client without a user name on a server without login is served as any other."""
    sub = Client("anon-sub", user=None)
    sub.sub("an/#", qos=1)
    pub = Client("anon-pub", user=None)
    pub.c.publish("an/1", "hi", qos=1).wait_for_publish(LIMIT)
    wait_for(lambda: len(sub.got()) == 1, "the message")


def shutdown():
    c = Client("down")
    print("ready", flush=True)
    if not c.gone.wait(LIMIT * 2):
        fail("not disconnected")
    print("rc=%d" % c.disconnect_rc, flush=True)


def echo():
    sub = Client("ws-sub")
    sub.sub("w/#", qos=1)
    pub = Client("ws-pub")
    pub.c.publish("w/1", "over-" + TRANSPORT, qos=1).wait_for_publish(LIMIT)
    wait_for(lambda: len(sub.got()) == 1, "the message")
    if sub.got()[0][1] != "over-" + TRANSPORT:
        fail("got %r" % sub.got())


globals()[SCENARIO]()
print("ok", flush=True)
