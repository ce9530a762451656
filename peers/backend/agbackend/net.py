"""Listeners, the control interface and the command line.

Channel listeners answer POSTs with `Backend.handle`: two HTTPS listeners (the main endpoint and
its IPv4 twin) and optional plain-HTTP ones (pushed IP addresses), all sharing one back end. A
listener can be stopped and started again on the same port.

The control interface is plain HTTP on loopback, JSON in and out:
    GET  /state                  the back end's state
    GET  /journal?since=N&wait=S&count=C&limit=L&<field>=<value>...
                                 journal entries after N matching every filter, as JSON lines;
                                 waits up to S seconds for C matches
    GET  /knobs                  the knobs in force
    GET  /binding?guid=G[&format=plist]
                                 whether the device G is bound: {guid, bound, unionId} and the
                                 guardian's profile fields; as an XML property list on request
    POST /config {...}           change settings (see backend.DEFAULT_CONFIG)
    POST /seed {...}             devices, unions (with the guardian's profile), bindings, qr
                                 (optionally wrapped into lines), nextGuids
    POST /push {...}             queue a push; answers {"pushId": id}
    POST /knob {...} or [...]    add knobs (see knobs.py)
    POST /knobs/clear
    POST /sessions/expire {"sessionId": optional}
    POST /listener {"name": "main", "running": false}
    POST /shutdown
"""

import argparse
import json
import os
import plistlib
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

from . import smcrypto
from .backend import Backend
from .journal import Journal, dumps, jsonable
from .knobs import KnobError

MAX_REQUEST = 16 << 20
HANDSHAKE_TIMEOUT = 10.0
POLL = 0.05  # how often a serving loop looks for a stop request


def _family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, family):
        self.address_family = family
        super().__init__(address, handler)

    def get_request(self):
        request, client_address = super().get_request()
        # Headers and body leave in two writes; without this the body waits for a delayed ACK.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return request, client_address


class _ChannelServer(_Server):
    def __init__(self, address, listener):
        self.listener = listener
        self.connections = set()  # open client connections, closed when the listener stops
        self.connections_lock = threading.Lock()
        super().__init__(address, _ChannelHandler, _family(address[0]))

    def _serve(self, conn, client_address):
        with self.connections_lock:
            self.connections.add(conn)
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            with self.connections_lock:
                self.connections.discard(conn)

    def finish_request(self, request, client_address):
        tls = self.listener.tls
        if tls is None:
            return self._serve(request, client_address)
        try:
            request.settimeout(HANDSHAKE_TIMEOUT)
            conn = tls.wrap_socket(request, server_side=True)
            conn.settimeout(None)
        except (ssl.SSLError, OSError):
            request.close()
            return
        try:
            self._serve(conn, client_address)
        finally:
            conn.close()

    def close_connections(self):
        with self.connections_lock:
            open_now = list(self.connections)
        for conn in open_now:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class _ChannelHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "AGTestBackend/1"

    def log_message(self, fmt, *args):
        if self.server.listener.verbose:
            sys.stderr.write("%s %s\n" % (self.server.listener.name, fmt % args))

    def _plain(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        listener = self.server.listener
        try:
            size = int(self.headers.get("Content-Length", ""))
        except ValueError:
            return self._plain(411)
        if size < 0 or size > MAX_REQUEST:
            self.close_connection = True
            return self._plain(413)
        raw = self.rfile.read(size)
        try:
            out = listener.backend.handle(raw, listener.name, self.client_address[0], self.path)
        except Exception:  # a fault of this server: recorded, answered as one
            listener.backend.journal.add({"kind": "error", "listener": listener.name, "error": traceback.format_exc()})
            self.close_connection = True
            return self._plain(500)
        if out.delay:
            listener.stopping.wait(out.delay)
        if out.drop:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self.send_response(out.status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(out.body)))
        self.end_headers()
        try:
            self.wfile.write(out.body)
        except OSError:
            self.close_connection = True

    def _refuse(self):
        self._plain(405)

    do_GET = do_PUT = do_DELETE = do_HEAD = _refuse


class Listener:
    """One channel endpoint; `start` binds (again, on the same port once bound), `stop` unbinds."""

    def __init__(self, name, host, port, backend, tls, stopping, verbose=False):
        self.name = name
        self.host = host
        self.port = port
        self.backend = backend
        self.tls = tls
        self.stopping = stopping
        self.verbose = verbose
        self.server = None
        self.thread = None
        self.lock = threading.Lock()

    @property
    def running(self):
        return self.server is not None

    @property
    def url(self):
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "%s://%s:%d/" % ("https" if self.tls else "http", host, self.port)

    def start(self):
        with self.lock:
            if self.server:
                return
            self.server = _ChannelServer((self.host, self.port), self)
            self.port = self.server.server_address[1]
            self.thread = threading.Thread(target=self.server.serve_forever, args=(POLL,), name=self.name, daemon=True)
            self.thread.start()

    def stop(self):
        with self.lock:
            if not self.server:
                return
            self.server.shutdown()
            self.server.server_close()
            # A stopped endpoint answers nothing: kept-alive connections go too.
            self.server.close_connections()
            self.thread.join()
            self.server = self.thread = None


class _ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _send(self, status, payload, ndjson=False):
        if ndjson:
            data = "".join(dumps(e) + "\n" for e in payload).encode("utf-8")
            ctype = "application/x-ndjson"
        else:
            data = json.dumps(jsonable(payload), ensure_ascii=False).encode("utf-8")
            ctype = "application/json"
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        app = self.server.app
        url = urlsplit(self.path)
        try:
            if url.path == "/state":
                return self._send(200, dict(app.backend.snapshot(), listeners=app.listener_info()))
            if url.path == "/knobs":
                return self._send(200, app.backend.knobs.snapshot())
            if url.path == "/binding":
                q = dict(parse_qsl(url.query, keep_blank_values=True))
                answer = app.backend.binding(q["guid"])
                if q.get("format") == "plist":
                    return self._send_plist(200, answer)
                return self._send(200, answer)
            if url.path == "/journal":
                q = dict(parse_qsl(url.query, keep_blank_values=True))
                since = int(q.pop("since", 0))
                wait = min(float(q.pop("wait", 0)), 120.0)
                count = int(q.pop("count", 1))
                limit = int(q.pop("limit", 0)) or None
                return self._send(200, app.backend.journal.query(since, q, wait, count, limit), ndjson=True)
        except (ValueError, KeyError) as e:
            return self._send(400, {"error": "%s: %s" % (type(e).__name__, e)})
        self._send(404, {"error": "no such resource"})

    def _send_plist(self, status, payload):
        data = plistlib.dumps(payload, fmt=plistlib.FMT_XML)
        self.send_response(status)
        self.send_header("Content-Type", "application/x-plist")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        app = self.server.app
        backend = app.backend
        try:
            size = int(self.headers.get("Content-Length", "0"))
            body = json.loads(self.rfile.read(size) or b"{}") if size else {}
            path = urlsplit(self.path).path
            if path == "/config":
                backend.configure(body)
                return self._send(200, backend.config)
            if path == "/seed":
                backend.seed(body)
                return self._send(200, {"ok": True})
            if path == "/push":
                return self._send(200, {"pushId": backend.queue_push(body)})
            if path == "/knob":
                added = [backend.knobs.add(k) for k in (body if isinstance(body, list) else [body])]
                return self._send(200, added)
            if path == "/knobs/clear":
                backend.knobs.clear()
                return self._send(200, {"ok": True})
            if path == "/sessions/expire":
                return self._send(200, {"expired": backend.expire_sessions(body.get("sessionId"))})
            if path == "/listener":
                app.set_listener(body["name"], bool(body["running"]))
                return self._send(200, app.listener_info())
            if path == "/shutdown":
                self._send(200, {"ok": True})
                threading.Thread(target=app.stop, daemon=True).start()
                return
        except (ValueError, KeyError, TypeError, KnobError) as e:
            return self._send(400, {"error": "%s: %s" % (type(e).__name__, e)})
        self._send(404, {"error": "no such resource"})


class _ControlServer(_Server):
    def __init__(self, address, app):
        self.app = app
        super().__init__(address, _ControlHandler, _family(address[0]))


def make_test_ca(folder):
    """A test CA and a server certificate for localhost, 127.0.0.1 and ::1, made with openssl.

    Returns (ca.pem, server.pem, server.key) in the folder.
    """
    os.makedirs(folder, exist_ok=True)
    p = lambda name: os.path.join(folder, name)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    with open(p("server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n")
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "3650",
        "-subj", "/CN=Aegiron test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost")
    run("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-set_serial",
        str(int.from_bytes(os.urandom(8), "big")), "-days", "3650", "-extfile", p("server.ext"),
        "-out", p("server.pem"))
    return p("ca.pem"), p("server.pem"), p("server.key")


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


def _address(text, default_port=0):
    host, sep, port = text.rpartition(":")
    if not sep:
        return text, default_port
    return host.strip("[]"), int(port)


class App:
    """The back end with its listeners and control interface."""

    def __init__(self, backend, tls, main, ipv4, plain=(), control=("127.0.0.1", 0), verbose=False):
        self.backend = backend
        self.stopping = threading.Event()
        self.listeners = {}
        for name, (host, port), ctx in [("main", main, tls), ("ipv4", ipv4, tls)] + [
                ("plain-" + h, (h, p), None) for h, p in plain]:
            if name in self.listeners:
                raise ValueError("two listeners named " + name)
            self.listeners[name] = Listener(name, host, port, backend, ctx, self.stopping, verbose)
        self.control = _ControlServer(control, self)
        self.done = threading.Event()

    def start(self):
        for l in self.listeners.values():
            l.start()
        threading.Thread(target=self.control.serve_forever, args=(POLL,), name="control", daemon=True).start()

    def set_listener(self, name, running):
        l = self.listeners[name]
        (l.start if running else l.stop)()

    def listener_info(self):
        return {n: {"url": l.url, "port": l.port, "running": l.running} for n, l in self.listeners.items()}

    def ready_lines(self, extra):
        lines = ["%s=%s:%d" % (n, l.host, l.port) for n, l in self.listeners.items()]
        lines.append("control=%s:%d" % self.control.server_address[:2])
        lines += ["%s=%s" % kv for kv in extra.items()]
        return lines

    def stop(self):
        if self.done.is_set():
            return
        self.stopping.set()
        for l in self.listeners.values():
            l.stop()
        self.control.shutdown()
        self.control.server_close()
        self.backend.journal.close()
        self.done.set()


def _private_key(text):
    if text.startswith("@"):
        with open(text[1:]) as f:
            text = f.read()
    d = int(text.strip(), 16)
    if not 1 <= d < smcrypto.N:
        raise ValueError("the SM2 private key is out of range")
    return d


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv[:1] == ["make-ca"]:
        if len(argv) != 2:
            print("usage: make-ca FOLDER", file=sys.stderr)
            return 2
        print("\n".join(make_test_ca(argv[1])))
        return 0
    if argv[:1] == ["keygen"]:
        d = smcrypto.random_scalar()
        print("private=%064x\npublic=%s" % (d, smcrypto.public_key(d).hex()))
        return 0
    ap = argparse.ArgumentParser(prog="backend", description="Test back end of the secure channel.")
    ap.add_argument("--main", default="127.0.0.1:0", help="HOST:PORT of the main HTTPS endpoint")
    ap.add_argument("--ipv4", default="127.0.0.1:0", help="HOST:PORT of the IPv4 twin")
    ap.add_argument("--plain", action="append", default=[], help="HOST:PORT of a plain-HTTP endpoint")
    ap.add_argument("--control", default="127.0.0.1:0", help="HOST:PORT of the control interface")
    ap.add_argument("--cert", help="server certificate (PEM)")
    ap.add_argument("--key", help="server certificate's key (PEM)")
    ap.add_argument("--tls-dir", help="make a test CA and certificate here when --cert is not given")
    ap.add_argument("--sm2-key", help="the SM2 private key d as hex, or @FILE holding it; random if absent")
    ap.add_argument("--config", default="{}", help="settings as JSON (see the control interface)")
    ap.add_argument("--journal", help="also append the journal to this file")
    ap.add_argument("--ready-file", help="write the listeners' addresses and the public key here")
    ap.add_argument("--watch-stdin", action="store_true", help="exit when standard input closes")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args(argv)

    extra = {}
    made = None
    if args.cert:
        if not args.key:
            ap.error("--cert needs --key")
        cert, key = args.cert, args.key
    else:
        folder = args.tls_dir or tempfile.mkdtemp(prefix="agbackend-tls.")
        made = None if args.tls_dir else folder
        ca, cert, key = make_test_ca(folder)
        extra["ca"] = ca
    try:
        d = _private_key(args.sm2_key) if args.sm2_key else smcrypto.random_scalar()
        backend = Backend(d, json.loads(args.config), Journal(args.journal))
    except ValueError as e:
        ap.error(str(e))
    app = App(backend, tls_context(cert, key), _address(args.main), _address(args.ipv4),
              [_address(p, 80) for p in args.plain], _address(args.control), args.verbose)
    app.start()
    extra.update(public_key=backend.public_key.hex(), product_key=backend.config["product_key"], pid=os.getpid())
    lines = app.ready_lines(extra)
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(tmp, args.ready_file)
    print("READY " + " ".join(lines), flush=True)

    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: threading.Thread(target=app.stop, daemon=True).start())
    if args.watch_stdin:
        def watch():
            while sys.stdin.buffer.read(4096):
                pass
            app.stop()
        threading.Thread(target=watch, name="stdin", daemon=True).start()
    app.done.wait()
    if made:
        shutil.rmtree(made, ignore_errors=True)
    return 0
