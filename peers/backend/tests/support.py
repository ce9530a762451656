"""Test support: the back end started as a process, its control interface, and a client that
speaks the channel the way the application's channel does (session key, key block, session id,
token, sequence numbers), with SM2 from OpenSSL's command line or from our own arithmetic."""

import http.client
import json
import os
import re
import secrets
import select
import shutil
import ssl
import string
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from agbackend import envelope as E  # noqa: E402
from agbackend import schema as S  # noqa: E402
from agbackend import smcrypto  # noqa: E402
from agbackend.net import make_test_ca  # noqa: E402

SERVER = os.path.join(os.path.dirname(HERE), "server.py")
ALPHABET = string.ascii_letters + string.digits
DEADLINE = 20.0


def random_text(n=16):
    return "".join(secrets.choice(ALPHABET) for _ in range(n))


# OpenSSL's SM2, as an oracle independent of ours ---------------------------------------------

def _der_items(data):
    """The (tag, content) items of one DER SEQUENCE (short and long lengths)."""
    def length(buf, i):
        n = buf[i]
        if n < 0x80:
            return n, i + 1
        k = n & 0x7F
        return int.from_bytes(buf[i + 1:i + 1 + k], "big"), i + 1 + k

    assert data[0] == 0x30, "not a DER sequence"
    total, i = length(data, 1)
    end = i + total
    out = []
    while i < end:
        tag = data[i]
        n, j = length(data, i + 1)
        out.append((tag, data[j:j + n]))
        i = j + n
    return out


class OpenSSLSM2:
    """An SM2 key pair made by `openssl genpkey`; encryption and signing by `openssl pkeyutl`."""

    def __init__(self, folder):
        self.folder = folder
        self.key = os.path.join(folder, "sm2.pem")
        self.pub = os.path.join(folder, "sm2.pub.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "SM2", "-out", self.key], check=True, capture_output=True)
        subprocess.run(["openssl", "pkey", "-in", self.key, "-pubout", "-out", self.pub], check=True, capture_output=True)
        text = subprocess.run(["openssl", "pkey", "-in", self.key, "-text", "-noout"], check=True,
                              capture_output=True, text=True).stdout
        priv = re.search(r"priv:\s*([0-9a-f:\s]+?)\s*pub:", text).group(1)
        pub = re.search(r"pub:\s*([0-9a-f:\s]+?)\s*ASN1", text).group(1)
        self.d = int(re.sub(r"[^0-9a-f]", "", priv), 16)
        point = bytes.fromhex(re.sub(r"[^0-9a-f]", "", pub))
        assert point[0] == 4 and len(point) == 65
        self.public = point[1:]

    def _run(self, *args, data):
        src = os.path.join(self.folder, "in.bin")
        dst = os.path.join(self.folder, "out.bin")
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run(["openssl", "pkeyutl", *args, "-in", src, "-out", dst], check=True, capture_output=True)
        with open(dst, "rb") as f:
            return f.read()

    def encrypt(self, public, message):
        """C1||C3||C2 of message (OpenSSL writes SM2Ciphertext as DER: x, y, C3, C2)."""
        assert public == self.public
        (_, x), (_, y), (_, c3), (_, c2) = _der_items(self._run("-encrypt", "-pubin", "-inkey", self.pub, data=message))
        return int.from_bytes(x, "big").to_bytes(32, "big") + int.from_bytes(y, "big").to_bytes(32, "big") + c3 + c2

    def sign(self, message, identifier):
        """r||s of OpenSSL's SM2 signature with the distinguishing identifier."""
        der = self._run("-sign", "-inkey", self.key, "-rawin", "-digest", "sm3",
                        "-pkeyopt", "distid:" + identifier.decode("latin-1"), data=message)
        (_, r), (_, s) = _der_items(der)
        return int.from_bytes(r, "big").to_bytes(32, "big") + int.from_bytes(s, "big").to_bytes(32, "big")


def own_sm2_encrypt(public, message):
    return smcrypto.encrypt(public, message)


# The server as a process ----------------------------------------------------------------------

class ServerProcess:
    """`server.py` with its listeners on ephemeral ports, started and stopped by a test."""

    def __init__(self, folder, tls, sm2_d=None, args=()):
        self.folder = folder
        self.journal_file = os.path.join(folder, "journal.jsonl")
        ca, cert, key = tls
        self.ca = ca
        cmd = [sys.executable, SERVER, "--cert", cert, "--key", key, "--journal", self.journal_file,
               "--ready-file", os.path.join(folder, "ready"), "--watch-stdin", *args]
        if sm2_d is not None:
            cmd += ["--sm2-key", "%064x" % sm2_d]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self._ready_line()
        self.ready = dict(kv.split("=", 1) for kv in line.split()[1:])
        self.public_key = bytes.fromhex(self.ready["public_key"])
        self.product_key = self.ready["product_key"]
        self.control = Control("http://%s/" % self.ready["control"])

    def _ready_line(self):
        end = time.monotonic() + DEADLINE
        buf = b""
        while b"\n" not in buf:
            left = end - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                self.proc.kill()
                raise RuntimeError("the server did not start")
            r, _, _ = select.select([self.proc.stdout], [], [], left)
            if r:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    continue
                buf += chunk
        return buf.split(b"\n", 1)[0].decode()

    def url(self, name="main"):
        host, port = self.ready[name].rsplit(":", 1)
        scheme = "http" if name.startswith("plain-") else "https"
        return "%s://%s:%s/" % (scheme, host, port)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        return self.proc.returncode


class Control:
    def __init__(self, base):
        self.base = base

    def _call(self, method, path, payload=None, raw=False):
        data = None if payload is None else json.dumps(payload).encode()
        req = urllib.request.Request(self.base + path.lstrip("/"), data=data, method=method)
        try:
            with urllib.request.urlopen(req, timeout=DEADLINE + 130) as r:
                body = r.read()
                status = r.status
        except urllib.error.HTTPError as e:
            body, status = e.read(), e.code
        if raw:
            return status, body
        if status != 200:
            raise ControlError(status, json.loads(body).get("error"))
        return json.loads(body)

    def get(self, path):
        return self._call("GET", path)

    def post(self, path, payload=None):
        return self._call("POST", path, payload if payload is not None else {})

    def knob(self, **knob):
        return self.post("/knob", knob)

    def journal(self, since=0, wait=0, count=1, **filters):
        q = {"since": since, "wait": wait, "count": count}
        q.update({k.replace("__", "."): v if isinstance(v, str) else json.dumps(v) for k, v in filters.items()})
        status, body = self._call("GET", "/journal?" + urllib.parse.urlencode(q), raw=True)
        assert status == 200, body
        return [json.loads(line) for line in body.decode().splitlines()]

    def last(self):
        return self.get("/state")["journal_last"]


class ControlError(Exception):
    def __init__(self, status, message):
        super().__init__("%d: %s" % (status, message))
        self.status = status


# A channel client -----------------------------------------------------------------------------

class Reply:
    def __init__(self, status, raw):
        self.status = status
        self.raw = raw
        self.head = self.secret = self.body = None

    @property
    def retcode(self):
        return self.head["retCode"]

    @property
    def items(self):
        return self.body["items"] if self.body else []

    def answers(self):
        return [i for i in self.items if i["seq"] != 0]

    def pushes(self):
        return [i for i in self.items if i["seq"] == 0]


class ChannelClient:
    """Keeps what the application's channel keeps: session key and id, token, counters."""

    def __init__(self, server, sm2=own_sm2_encrypt, guid="", url=None, clock=time.time, timeout=DEADLINE):
        self.server = server
        self.sm2 = sm2
        self.guid = guid
        self.url = url or server.url("main")
        self.clock = clock
        self.timeout = timeout
        self.key = random_text().encode()
        self.session_id = ""
        self.token = ""
        self.env_seq = 0
        self.item_seq = 0
        self.tls = ssl.create_default_context(cafile=server.ca)

    def item(self, cmd, body=b"", push_id=0, header=b"", data_type=0):
        self.item_seq += 1
        return {"cmd": cmd, "seq": self.item_seq, "body": body, "push": {"pushId": push_id},
                "header": header, "dataType": data_type}

    def build(self, items, **overrides):
        """The bytes of one request envelope; `overrides` replaces what the client would send."""
        self.env_seq += 1
        o = dict(overrides)
        key_block = None
        if not self.session_id and not o.pop("no_key_block", False):
            key_block = E.key_block(self.sm2(self.server.public_key, self.key), o.pop("product_key", self.server.product_key))
        return E.build_request(o.pop("key", self.key), o.pop("seq", self.env_seq), items,
                               session_id=o.pop("session_id", self.session_id), key_block=key_block,
                               guid=o.pop("guid", self.guid), build_number=7, nonce=o.pop("nonce", random_text()),
                               token=o.pop("token", self.token),
                               timestamp=o.pop("timestamp", int(self.clock() * 1000)), **o)

    def post(self, data, url=None):
        """(HTTP status, body) of one POST to the endpoint."""
        u = urllib.parse.urlsplit(url or self.url)
        if u.scheme == "https":
            conn = http.client.HTTPSConnection(u.hostname, u.port, context=self.tls, timeout=self.timeout)
        else:
            conn = http.client.HTTPConnection(u.hostname, u.port, timeout=self.timeout)
        try:
            conn.request("POST", u.path or "/", body=data, headers={"Content-Type": "application/octet-stream"})
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def exchange(self, items, url=None, **overrides):
        """Sends one envelope and opens the answer as the application's channel would."""
        key = self.key
        status, raw = self.post(self.build(items, **overrides), url)
        reply = Reply(status, raw)
        if status != 200:
            return reply
        reply.head, reply.secret, reply.body = E.parse_response(key, raw)
        if reply.body and reply.body["token"]:
            self.token = reply.body["token"]
        if reply.head["retCode"] == 2 and key == self.key:
            self.key, self.session_id = random_text().encode(), ""
        elif reply.secret and reply.secret["sessionId"] and key == self.key:
            self.session_id = reply.secret["sessionId"]
        return reply

    def command(self, cmd, body=b"", **kw):
        """One item; returns (reply, its answer item or None)."""
        reply = self.exchange([self.item(cmd, body)], **kw)
        answers = reply.answers() if reply.body else []
        return reply, (answers[0] if answers else None)


class ServerTest(unittest.TestCase):
    """One server for the test class; knobs and sessions are cleared before every test."""

    server_args = ()
    sm2_d = None

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="agbackend-test.")
        cls.tls = make_test_ca(os.path.join(cls.folder, "tls"))
        cls.server = ServerProcess(cls.folder, cls.tls, cls.sm2_d, cls.server_args)
        cls.control = cls.server.control

    @classmethod
    def tearDownClass(cls):
        rc = cls.server.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)
        assert rc == 0, "server exited with %r" % rc

    def setUp(self):
        self.control.post("/knobs/clear")
        self.control.post("/sessions/expire")
        self.mark = self.control.last()

    def client(self, **kw):
        return ChannelClient(self.server, **kw)

    def journal(self, **filters):
        return self.control.journal(since=self.mark, **filters)

    def registered_client(self, **kw):
        c = self.client(**kw)
        _, answer = c.command(3, S.CSIosRegist.encode({"userInfo": {"guidVersion": 3}}))
        c.guid = S.SCIosRegist.decode(answer["body"])["guid"]
        return c
