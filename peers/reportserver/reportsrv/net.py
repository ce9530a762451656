"""The HTTPS listener, the control lines on standard input and the command line.

The listener speaks HTTP/1.1 on 127.0.0.1 (keep-alive, every answer with Content-Length) behind
TLS with the certificate given. Control: one JSON object per line on standard input, one JSON
answer per line on standard output:
    {"cmd": "script", "entries": [...], "default": ...}   replace the script (default optional)
    {"cmd": "append", "entries": [...]}                   add entries at its end
    {"cmd": "wait", "count": N, "timeout": S}             answers once N requests arrived in all
                                                          (or after S seconds): {"count": n}
    {"cmd": "state"}                                      requests, duplicates, script
    {"cmd": "quit"}
The server ends when standard input closes, after --max-requests answered requests, after
--lifetime seconds, or on SIGTERM.
"""

import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .service import ScriptError, Service

MAX_BODY = 16 << 20
HANDSHAKE_TIMEOUT = 10.0


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "AGReportServer/1"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("reportserver: %s\n" % (fmt % args))

    def _plain(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def _serve(self):
        length = self.headers.get("Content-Length")
        if self.headers.get("Transfer-Encoding"):
            self.close_connection = True
            return self._plain(411)
        try:
            size = int(length) if length is not None else 0
        except ValueError:
            self.close_connection = True
            return self._plain(400)
        if not 0 <= size <= MAX_BODY:
            self.close_connection = True
            return self._plain(413)
        body = self.rfile.read(size)
        service = self.server.service
        record, answer = service.handle(self.command, self.path, list(self.headers.items()), body,
                                        self.client_address[0])
        if answer.delay:
            self.server.stopping.wait(answer.delay)
        if answer.drop:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            service.answered(record, answer, False)
            return
        sent = True
        try:
            self.send_response(answer.status)
            for k, v in answer.headers:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(answer.body)
            self.wfile.flush()
        except OSError:
            self.close_connection = True
            sent = False
        service.answered(record, answer, sent)

    do_POST = do_GET = do_PUT = do_DELETE = _serve


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, service, tls, stopping, verbose):
        self.service = service
        self.tls = tls
        self.stopping = stopping
        self.verbose = verbose
        super().__init__(address, _Handler)

    def get_request(self):
        sock, peer = super().get_request()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock, peer

    def finish_request(self, request, client_address):
        try:
            request.settimeout(HANDSHAKE_TIMEOUT)
            conn = self.tls.wrap_socket(request, server_side=True)
            conn.settimeout(None)
        except (ssl.SSLError, OSError):
            request.close()
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            try:
                conn.close()
            except OSError:
                pass


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


class App:
    def __init__(self, service, cert, key, host="127.0.0.1", port=0, verbose=False):
        self.service = service
        self.stopping = threading.Event()
        self.server = _Server((host, port), service, tls_context(cert, key), self.stopping, verbose)
        self.done = threading.Event()

    @property
    def port(self):
        return self.server.server_address[1]

    @property
    def url(self):
        return "https://127.0.0.1:%d/analytics/wexosync" % self.port

    def start(self):
        threading.Thread(target=self.server.serve_forever, args=(0.05,), name="listener", daemon=True).start()
        threading.Thread(target=self._watch_finished, name="finished", daemon=True).start()

    def _watch_finished(self):
        self.service.finished.wait()
        self.stop()

    def stop(self):
        if self.stopping.is_set():
            return
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()
        self.done.set()

    def control(self, line):
        try:
            msg = json.loads(line)
            cmd = msg.get("cmd")
            if cmd == "script":
                self.service.set_script(msg.get("entries", []), msg.get("default"))
                return {"ok": True}
            if cmd == "append":
                self.service.append_script(msg.get("entries", []))
                return {"ok": True}
            if cmd == "wait":
                return {"ok": True, "count": self.service.wait(int(msg["count"]), float(msg.get("timeout", 20)))}
            if cmd == "state":
                return dict(self.service.state(), ok=True)
            if cmd == "quit":
                threading.Thread(target=self.stop, daemon=True).start()
                return {"ok": True}
            return {"ok": False, "error": "unknown command %r" % cmd}
        except (ValueError, KeyError, TypeError, ScriptError) as e:
            return {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}


def main(argv=None):
    ap = argparse.ArgumentParser(prog="reportserver", description="Loopback test server of the crash-report service.")
    ap.add_argument("--cert", required=True, help="server certificate (PEM) for 127.0.0.1")
    ap.add_argument("--key", required=True, help="its key (PEM)")
    ap.add_argument("--out", required=True, help="folder for the requests (NNNN.json, NNNN.plist, NNNN.body)")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--script", default="", help="answers, comma-separated (accept,refuse,delay:2,...)")
    ap.add_argument("--script-json", help="answers as a JSON list")
    ap.add_argument("--default", default="accept", help="answer once the script is used up")
    ap.add_argument("--strategy-key", default="R[#M$N#]", help="key of the strategies sent")
    ap.add_argument("--max-requests", type=int, default=0, help="stop after this many answered requests")
    ap.add_argument("--lifetime", type=float, default=600.0, help="stop after this many seconds")
    ap.add_argument("--control-stdin", action="store_true", help="read control lines; exit when stdin closes")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args(argv)
    try:
        script = json.loads(args.script_json) if args.script_json else [e for e in args.script.split(",") if e]
        service = Service(args.out, script, args.default, args.strategy_key, args.max_requests)
    except (ValueError, ScriptError) as e:
        ap.error(str(e))
    app = App(service, args.cert, args.key, port=args.port, verbose=args.verbose)
    app.start()
    print("READY url=%s port=%d out=%s pid=%d" % (app.url, app.port, os.path.abspath(args.out), os.getpid()),
          flush=True)

    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: threading.Thread(target=app.stop, daemon=True).start())
    threading.Timer(args.lifetime, app.stop).start() if args.lifetime > 0 else None
    if args.control_stdin:
        def read_control():
            for line in sys.stdin:
                if line.strip():
                    sys.stdout.write(json.dumps(app.control(line)) + "\n")
                    sys.stdout.flush()
            app.stop()
        threading.Thread(target=read_control, name="control", daemon=True).start()
    app.done.wait()
    # Give answers being written a moment to leave, then end (daemon threads go with the process).
    time.sleep(0.05)
    os._exit(0)
