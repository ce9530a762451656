"""Test support: the server as a child process, a TLS test certificate, and a client that builds
requests with the server's own writer (the server's checks are tested here; the SDK's encoding is
checked against the server by the SDK's tests)."""

import http.client
import json
import os
import select
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from reportsrv import schema as S  # noqa: E402
from reportsrv import service as V  # noqa: E402
from reportsrv import wire as W  # noqa: E402

SERVER = os.path.join(os.path.dirname(HERE), "server.py")
DEADLINE = 20.0


def make_certificate(folder):
    """A CA and a certificate for 127.0.0.1 from the build's test PKI, or made here with openssl."""
    built = os.environ.get("AEGIRON_TLS_TEST_CA_DIR")
    if built and os.path.exists(os.path.join(built, "server.pem")):
        return tuple(os.path.join(built, n) for n in ("ca.pem", "server.pem", "server.key"))
    p = lambda n: os.path.join(folder, n)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    with open(p("leaf.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", *ec, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost")
    run("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-set_serial", "7",
        "-days", "2", "-extfile", p("leaf.ext"), "-out", p("server.pem"))
    return p("ca.pem"), p("server.pem"), p("server.key")


def report(**over):
    r = {"type": "100", "crashTime": 1700000000123, "expName": "SIGSEGV", "expMessage": "SEGV_MAPERR",
         "expAddr": "0x0000000000000010", "crashThread": "0 main", "callStack": "0 app 0x1 main + 1",
         "allStacks": {"0main": "0 app 0x1 main + 1"}, "expuid": str(uuid.uuid4()).upper(),
         "session": {"sessionId": "1700000000000", "events": []}, "crashCount": 0, "userid": "Unknown",
         "deviceId": "DEV", "appInfo": {"name": "app", "arch": "x86_64", "UUID": "AB", "baseAddr": "0x1000"},
         "libInfos": [{"name": "libc.so.6", "valueMap": {"A39": "0x2000"}}], "plugins": None,
         "attaches": [{"type": 11, "fileName": "crash.log", "data": "Process: app\n".encode()}],
         "valueMap": {"A35": "Thread 0 crashed"}, "userMap": None, "gatewayIp": "", "coldStart": 1}
    r.update(over)
    return r


def request_pkg(cmd, package_bytes, **over):
    p = {"platformId": 4, "prodId": "3c04be1f58", "bundleId": "com.veltrano.Aegiron", "version": "1.0.1",
         "channel": "", "sdkVer": "2.5.2.1", "cmd": cmd, "sBuffer": W.gzip_compress(package_bytes),
         "model": "Test Machine,1", "osVer": "12.5.0 (6.1.0-18-amd64)",
         "reserved": {"A56": "v1_" + "A" * 40, "A21": "Unknown", "F12": "0", "F11": "1", "F09": "7",
                      "D3": "Aegiron"},
         "sessionId": "", "strategylastUpdateTime": 0, "sdkId": "com.veltrano.fennic.kx", "deviceId": "DEV",
         "apn": "wifi", "uploadTime": 0, "imei": "", "oskel": "", "imsi": "", "mac": "", "androidId": "",
         "networkType": "Unknown", "idfv": ""}
    p.update(over)
    return p


def packet_for(pkg, length_delta=0):
    return W.write_packet(W.structure_attribute("detail", "wexo.RequestPkg", S.REQUEST_PKG, pkg),
                          length_delta=length_delta)


def headers_for(pkg, **over):
    h = {"platformId": "4", "prodId": pkg["prodId"], "cmd": str(pkg["cmd"]), "appVer": pkg["version"],
         "bundleId": pkg["bundleId"], "sdkVer": pkg["sdkVer"], "model": pkg["model"], "os": pkg["osVer"],
         "strategylastUpdateTime": str(pkg["strategylastUpdateTime"]), "tls": "1"}
    h.update(over)
    return {k: V.form_encode(v) for k, v in h.items() if v is not None}


def crash_request(reports=None, **over):
    package = S.encode(S.EXCEPTION_UPLOAD_PACKAGE, {"list": reports if reports is not None else [report()]})
    pkg = request_pkg(631, package, **over)
    return pkg, packet_for(pkg)


class Server:
    """The server as a child, controlled through its standard input."""

    def __init__(self, *args, script=None):
        self.folder = tempfile.mkdtemp(prefix="reportserver-test.")
        self.ca, cert, key = make_certificate(self.folder)
        self.out = os.path.join(self.folder, "out")
        argv = [sys.executable, "-B", SERVER, "--cert", cert, "--key", key, "--out", self.out, "--control-stdin",
                "--lifetime", "120", *args]
        if script is not None:
            argv += ["--script-json", json.dumps(script)]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self._line()
        assert line.startswith("READY "), line
        self.ready = dict(w.split("=", 1) for w in line.split()[1:])
        self.port = int(self.ready["port"])

    def _line(self, timeout=DEADLINE):
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not r:
            raise TimeoutError("the server did not answer")
        return self.proc.stdout.readline().strip()

    def control(self, **msg):
        self.proc.stdin.write(json.dumps(msg) + "\n")
        self.proc.stdin.flush()
        return json.loads(self._line(float(msg.get("timeout", 0)) + DEADLINE))

    def record(self, n):
        with open(os.path.join(self.out, "%04d.json" % n)) as f:
            return json.load(f)

    def wait_answered(self, n):
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            try:
                rec = self.record(n)
                if rec["answer"]["state"] != "pending":
                    return rec
            except (FileNotFoundError, json.JSONDecodeError):
                pass
            self.control(cmd="wait", count=n, timeout=0.05)
        raise TimeoutError("request %d not answered" % n)

    def connection(self):
        ctx = ssl.create_default_context(cafile=self.ca)
        return http.client.HTTPSConnection("127.0.0.1", self.port, context=ctx, timeout=DEADLINE)

    def post(self, body, headers, target=None, conn=None):
        """(status, headers dict, body) or None when the server closed without answering."""
        target = target or "/analytics/wexosync?aid=" + str(uuid.uuid4()).upper()
        c = conn or self.connection()
        try:
            c.request("POST", target, body=body, headers=headers)
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        except (http.client.RemoteDisconnected, ConnectionError, ssl.SSLError):
            return None
        finally:
            if conn is None:
                c.close()

    def close(self):
        self.proc.stdin.close()
        if self.proc.poll() is None:
            try:
                self.proc.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)


class ServerCase(unittest.TestCase):
    script = None
    args = ()

    def setUp(self):
        self.server = Server(*self.args, script=self.script)
        self.addCleanup(self.server.close)
