"""The report service: checks each request, records it, and answers it from a script.

Checks (each failure is one text in the record's "errors"; the request is answered all the same):
- POST to "/analytics/wexosync" with exactly the query "aid" = a random UUID in upper-case canonical
  form;
- the nine header fields ("platformId", "prodId", "cmd", "appVer", "bundleId", "sdkVer", "model",
  "os", "strategylastUpdateTime") and "tls" "1", form-encoded (letters, marks and digits of any
  script, "*-._" kept, blanks as "+", everything else percent-encoded), with values that agree with
  the request package;
- the packet: length prefix, the ten envelope fields with their values, an attribute map of exactly
  the entry "detail" holding exactly the type "wexo.RequestPkg";
- the request package: required fields, platform 4, the SDK's version and identifier, command 631
  or 641, the six reserved entries, the network type; sBuffer is gzip and inflates to the package
  of the command, which is decoded whole (every report of a 631 list with its attachments' texts,
  every summary of a 641 package).
What a faithful writer would not have written (a wide integer, a long text form, fields out of
order) is noted under "lint".

Script entries, one per request (a text "name" or "name:argument", or a dict {"answer": name, ...}):
    accept-nstat    200, "nstat: 7", empty body
    accept          a response package with result 0 (fields: result, gatewayIp, serverTime,
                    timeDelta (ms added to now), status, oskel, cmd)
    refuse          the same with result 1 (or "result")
    strategy        a response of command 510 carrying a strategy (enable, enableUserInfo,
                    enableQuery, strategylastUpdateTime, eventRecordCount, eventTimeInterval, url,
                    expUrl, httpsUrl, httpsExpUrl, valueMap, security, result); "payload" chooses
                    its form: "normal" (DES of gzip), "gzip-only" (not encrypted), "des-only" (not
                    compressed), "bomb" (DES of a gzip stream inflating to "bombSize" bytes,
                    2 MiB by default), "garbage"
    no-ident        an accepting answer without "Fennic-Version"
    wrong-ident     an accepting answer with "Fennic-Version: Fennic/1.0" (or "ident")
    status-500      an accepting body with status 500
    short-body      a body of 3 bytes
    bad-packet      an accepting packet whose length prefix is one too large
    delay:S         waits S seconds (at most MAX_DELAY) and then answers "then" (accept)
    drop            closes the connection without answering; a client that sends the same request
                    (the same target, whose aid is new for every upload) again on a new connection,
                    as HTTP clients do when a kept-alive connection dies, is dropped again without
                    taking a script entry ("retryOf" in the record's answer), so a drop is always
                    a transport error
Every answer but no-ident carries "Fennic-Version: fennic/1.0" (or "ident") and Content-Length.

Reports of command 631 are deduplicated by "expuid": a record lists under "duplicates" the expuids
that earlier requests already carried (a crash report legitimately arrives twice when the answer
to the crashing process was lost).
"""

import datetime
import json
import os
import plistlib
import re
import threading
import time
import unicodedata
from urllib.parse import parse_qsl, urlsplit

from . import schema as S
from . import wire as W

PATH = "/analytics/wexosync"
SDK_VERSION = "2.5.2.1"
SDK_ID = "com.veltrano.fennic.kx"
HEADER_FIELDS = ("platformId", "prodId", "cmd", "appVer", "bundleId", "sdkVer", "model", "os",
                 "strategylastUpdateTime")
RESERVED_KEYS = ("A56", "A21", "F12", "F11", "F09", "D3")
REPORT_TYPES = ("100", "200", "102", "202", "103", "104", "204", "105", "205", "106", "107")
UUID_RE = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")
FINGERPRINT_RE = re.compile(r"^v1_[0-9A-F]{40}$")
MAX_PACKAGE = 32 << 20
MAX_DELAY = 60.0
DEFAULT_BOMB = 2 << 20
ANSWERS = ("accept-nstat", "accept", "strategy", "refuse", "no-ident", "wrong-ident", "status-500",
           "short-body", "bad-packet", "delay", "drop")


class ScriptError(ValueError):
    pass


def parse_entry(entry):
    """A script entry as a dict with "answer"; raises ScriptError."""
    if isinstance(entry, str):
        name, _, arg = entry.partition(":")
        e = {"answer": name}
        if name == "delay":
            try:
                e["seconds"] = float(arg)
            except ValueError:
                raise ScriptError("delay needs seconds: %r" % entry)
        elif arg:
            raise ScriptError("%s takes no argument: %r" % (name, entry))
    elif isinstance(entry, dict) and isinstance(entry.get("answer"), str):
        e = dict(entry)
    else:
        raise ScriptError("a script entry is a text or a dict with 'answer': %r" % (entry,))
    if e["answer"] not in ANSWERS:
        raise ScriptError("unknown answer %r (known: %s)" % (e["answer"], ", ".join(ANSWERS)))
    if e["answer"] == "delay":
        s = e.get("seconds")
        if not isinstance(s, (int, float)) or not 0 <= s <= MAX_DELAY:
            raise ScriptError("delay seconds must lie in 0..%g" % MAX_DELAY)
        if "then" in e:
            then = parse_entry(e["then"])
            if then["answer"] == "delay":
                raise ScriptError("a delay cannot be followed by another delay")
            e["then"] = then
    return e


# -- form encoding -------------------------------------------------------------------------------

def _kept(ch):
    return ch in "*-._" or unicodedata.category(ch)[0] in "LMN"


def form_decode(raw):
    """The text of a form-encoded header value; raises ValueError for a value that is not one, or
    that a faithful encoder would not have written (a kept character or a blank percent-encoded)."""
    out = []
    i = 0
    while i < len(raw):
        ch = raw[i]
        if ch == "%":
            run = bytearray()
            while i < len(raw) and raw[i] == "%":
                h = raw[i + 1:i + 3]
                if len(h) != 2 or not all(c in "0123456789ABCDEFabcdef" for c in h):
                    raise ValueError("a '%%' not followed by two hex digits at %d" % i)
                run.append(int(h, 16))
                i += 3
            try:
                text = run.decode("utf-8")
            except UnicodeDecodeError:
                raise ValueError("percent-encoded bytes %s are not UTF-8" % run.hex())
            for c in text:
                if _kept(c) or c == " ":
                    raise ValueError("%r was percent-encoded" % c)
            out.append(text)
            continue
        if ch == "+":
            out.append(" ")
        elif _kept(ch):
            out.append(ch)
        else:
            raise ValueError("%r is not form-encoded" % ch)
        i += 1
    return "".join(out)


def form_encode(text):
    return "".join(ch if _kept(ch) else "+" if ch == " " else "".join("%%%02X" % b for b in ch.encode("utf-8"))
                   for ch in text)


# -- JSON and plist forms -------------------------------------------------------------------------

def jsonable(v):
    if isinstance(v, (bytes, bytearray)):
        out = {"size": len(v), "hex": bytes(v).hex()}
        try:
            out["text"] = bytes(v).decode("utf-8")
        except UnicodeDecodeError:
            pass
        return out
    if isinstance(v, dict):
        return {str(k): jsonable(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [jsonable(x) for x in v]
    return v


def plistable(v):
    """The same tree for a property list: no None (absent fields are left out), data as data."""
    if isinstance(v, dict):
        if set(v) == {"size", "hex"} or set(v) == {"size", "hex", "text"}:
            d = {"size": v["size"], "data": bytes.fromhex(v["hex"])}
            if "text" in v:
                d["text"] = v["text"]
            return d
        return {k: plistable(x) for k, x in v.items() if x is not None}
    if isinstance(v, list):
        return [plistable(x) for x in v if x is not None]
    return v


def _atomic_write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


# -- checks --------------------------------------------------------------------------------------

class Answer:
    """What to send: status, headers (list of pairs), body; drop closes without an answer."""

    def __init__(self, status=200, headers=(), body=b"", drop=False, delay=0.0):
        self.status = status
        self.headers = list(headers)
        self.body = body
        self.drop = drop
        self.delay = delay


class Service:
    def __init__(self, out_dir=None, script=(), default="accept", strategy_key=W.DEFAULT_STRATEGY_KEY,
                 max_requests=0):
        self.out_dir = out_dir
        self.strategy_key = strategy_key
        self.lock = threading.Condition()
        self.script = [parse_entry(e) for e in script]
        self.default = parse_entry(default)
        self.max_requests = max_requests
        self.count = 0
        self.seen_expuids = {}
        self.duplicates = []
        self.records = []
        self.dropped = {}  # target -> the request that was dropped first
        self.finished = threading.Event()
        if out_dir:
            os.makedirs(out_dir, exist_ok=True)

    # script and state --------------------------------------------------------------------------

    def set_script(self, entries, default=None):
        parsed = [parse_entry(e) for e in entries]
        d = parse_entry(default) if default is not None else None
        with self.lock:
            self.script = parsed
            if d:
                self.default = d

    def append_script(self, entries):
        parsed = [parse_entry(e) for e in entries]
        with self.lock:
            self.script += parsed

    def wait(self, count, timeout):
        deadline = time.monotonic() + min(float(timeout), 600.0)
        with self.lock:
            while self.count < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.lock.wait(left)
            return self.count

    def state(self):
        with self.lock:
            return {"requests": self.count, "duplicates": list(self.duplicates),
                    "script": list(self.script), "default": self.default}

    # one request -------------------------------------------------------------------------------

    def handle(self, method, target, headers, body, peer):
        """Checks, records and answers one request. headers: list of (name, value) as received."""
        with self.lock:
            self.count += 1
            n = self.count
            if target in self.dropped:
                entry = {"answer": "drop", "retryOf": self.dropped[target]}
            else:
                entry = self.script.pop(0) if self.script else self.default
                if entry["answer"] == "drop" or entry.get("then", {}).get("answer") == "drop":
                    self.dropped[target] = n
                    while len(self.dropped) > 64:
                        self.dropped.pop(next(iter(self.dropped)))
        record = {"n": n, "time": datetime.datetime.now(datetime.timezone.utc).isoformat(), "peer": peer,
                  "method": method, "target": target, "bodySize": len(body), "errors": [], "lint": []}
        try:
            self._check(record, method, target, headers, body)
        except Exception as e:  # a fault of this server must not pass as a sound request
            record["errors"].append("server fault while checking: %r" % e)
        record["valid"] = not record["errors"]
        with self.lock:
            self._dedupe(record)
        if self.out_dir:
            _atomic_write(os.path.join(self.out_dir, "%04d.body" % n), body)
        record["answer"] = {"entry": entry, "state": "pending"}
        self._write(record)
        with self.lock:
            self.records.append(record)
            self.lock.notify_all()
        answer = self._answer(entry, record)
        return record, answer

    def answered(self, record, answer, sent):
        record["answer"].update({"state": "sent" if sent else ("dropped" if answer.drop else "failed"),
                                 "status": None if answer.drop else answer.status,
                                 "headers": None if answer.drop else dict(answer.headers),
                                 "bodySize": None if answer.drop else len(answer.body)})
        self._write(record)
        if self.max_requests and record["n"] >= self.max_requests:
            self.finished.set()

    def _write(self, record):
        if not self.out_dir:
            return
        base = os.path.join(self.out_dir, "%04d" % record["n"])
        j = jsonable(record)
        _atomic_write(base + ".json", json.dumps(j, ensure_ascii=False, indent=1).encode("utf-8"))
        _atomic_write(base + ".plist", plistlib.dumps(plistable(j), fmt=plistlib.FMT_XML, sort_keys=False))

    def _dedupe(self, record):
        record["expuids"] = []
        record["duplicates"] = []
        package = record.get("package")
        if record.get("cmd") != 631 or not package:
            return
        for report in package["list"]:
            uid = report.get("expuid") or ""
            if not uid:
                continue
            record["expuids"].append(uid)
            if uid in self.seen_expuids:
                record["duplicates"].append(uid)
                self.duplicates.append({"expuid": uid, "first": self.seen_expuids[uid], "again": record["n"]})
            else:
                self.seen_expuids[uid] = record["n"]

    def _check(self, rec, method, target, headers, body):
        err = rec["errors"].append
        if method != "POST":
            err("method %s, not POST" % method)
        url = urlsplit(target)
        rec["path"] = url.path
        query = parse_qsl(url.query, keep_blank_values=True)
        rec["query"] = dict(query)
        if url.path != PATH:
            err("path %r, not %r" % (url.path, PATH))
        if [k for k, _ in query] != ["aid"]:
            err("query %r, not exactly aid" % url.query)
        elif not UUID_RE.match(rec["query"]["aid"]):
            err("aid %r is not an upper-case random UUID" % rec["query"]["aid"])

        raw = {}
        for name, value in headers:
            # The HTTP layer hands header bytes over as Latin-1; form encoding keeps UTF-8 letters.
            try:
                value = value.encode("latin-1").decode("utf-8")
            except (UnicodeEncodeError, UnicodeDecodeError):
                err("header %s is not UTF-8" % name)
            raw.setdefault(name, []).append(value)
        rec["rawHeaders"] = {k: v[0] if len(v) == 1 else v for k, v in raw.items()}
        fields = {}
        for name in HEADER_FIELDS + ("tls",):
            values = raw.get(name)
            if not values:
                err("header %s missing" % name)
                continue
            if len(values) > 1:
                err("header %s sent %d times" % (name, len(values)))
            try:
                fields[name] = form_decode(values[0])
            except ValueError as e:
                err("header %s %r: %s" % (name, values[0], e))
        rec["headers"] = fields
        expect = {"platformId": "4", "sdkVer": SDK_VERSION, "tls": "1"}
        for k, v in expect.items():
            if k in fields and fields[k] != v:
                err("header %s %r, not %r" % (k, fields[k], v))
        if "cmd" in fields and fields["cmd"] not in ("631", "641"):
            err("header cmd %r is neither 631 nor 641" % fields["cmd"])
        if "strategylastUpdateTime" in fields and not re.match(r"^-?[0-9]+$", fields["strategylastUpdateTime"]):
            err("header strategylastUpdateTime %r is not a number" % fields["strategylastUpdateTime"])

        lint = rec["lint"]
        try:
            envelope, attributes = W.read_packet(body, lint)
        except W.PacketError as e:
            err("packet: %s" % e)
            return
        env = dict(envelope)
        env["sBuffer"] = {"size": len(envelope["sBuffer"])}
        rec["envelope"] = env
        for k, v in {"iVersion": 2, "cPacketType": 0, "iMessageType": 0, "sServantName": W.SERVANT,
                     "sFuncName": W.FUNCTION, "iTimeout": 0, "context": {}, "status": {}}.items():
            if envelope[k] != v:
                err("envelope %s %r, not %r" % (k, envelope[k], v))
        rid = envelope["iRequestId"] & 0xFFFFFFFF
        now = W.seconds_since_2001() & 0xFFFFFFFF
        if min((rid - now) % (1 << 32), (now - rid) % (1 << 32)) > 2 * 86400:
            err("envelope iRequestId %d is not seconds since 2001 of today" % envelope["iRequestId"])
        rec["attributes"] = {k: sorted(v) for k, v in attributes.items()}
        if list(attributes) != [W.ATTRIBUTE]:
            err("attributes %s, not exactly [%r]" % (sorted(attributes), W.ATTRIBUTE))
        try:
            pkg = W.attribute_structure(attributes, W.ATTRIBUTE, W.REQUEST_TYPE, S.REQUEST_PKG, lint)
        except W.PacketError as e:
            err("request package: %s" % e)
            return
        self._check_request_pkg(rec, pkg, fields)

    def _check_request_pkg(self, rec, pkg, fields):
        err = rec["errors"].append
        shown = dict(pkg)
        shown["sBuffer"] = {"size": len(pkg["sBuffer"]), "head": pkg["sBuffer"][:2].hex()}
        rec["request"] = shown
        rec["cmd"] = pkg["cmd"]
        fixed = {"platformId": 4, "sdkVer": SDK_VERSION, "sdkId": SDK_ID, "networkType": "Unknown",
                 "uploadTime": 0, "imei": "", "imsi": "", "mac": "", "androidId": ""}
        for k, v in fixed.items():
            if pkg[k] != v:
                err("request %s %r, not %r" % (k, pkg[k], v))
        if not 1 <= len(pkg["prodId"]) <= 50:
            err("request prodId of %d characters" % len(pkg["prodId"]))
        reserved = pkg["reserved"] or {}
        for k in RESERVED_KEYS:
            if k not in reserved:
                err("request reserved entry %s missing" % k)
        if "A56" in reserved and not FINGERPRINT_RE.match(reserved["A56"]):
            err("request reserved A56 %r is not a fingerprint" % reserved["A56"])
        for k in ("F12", "F11"):
            if k in reserved and reserved[k] not in ("0", "1"):
                err("request reserved %s %r is neither 0 nor 1" % (k, reserved[k]))
        if reserved.get("A21") == "":
            err("request reserved A21 is empty")
        agree = {"prodId": "prodId", "cmd": "cmd", "appVer": "version", "bundleId": "bundleId",
                 "sdkVer": "sdkVer", "model": "model", "os": "osVer",
                 "strategylastUpdateTime": "strategylastUpdateTime"}
        for h, k in agree.items():
            if h in fields and pkg[k] is not None and fields[h] != str(pkg[k]):
                err("header %s %r disagrees with the package's %s %r" % (h, fields[h], k, pkg[k]))
        struct = S.PACKAGES.get(pkg["cmd"])
        if struct is None:
            err("request cmd %d is neither 631 nor 641" % pkg["cmd"])
            return
        try:
            inner = W.gzip_inflate(pkg["sBuffer"], MAX_PACKAGE)
        except W.InflateError as e:
            err("request sBuffer: %s" % e)
            return
        shown["sBuffer"]["inflatedSize"] = len(inner)
        try:
            rec["package"] = S.decode_body(struct, inner, rec["lint"])
        except (ValueError,) as e:
            err("package %s: %s" % (struct.name, e))
            return
        if pkg["cmd"] == 631:
            for i, report in enumerate(rec["package"]["list"]):
                if report["type"] not in REPORT_TYPES:
                    err("report %d: type %r" % (i, report["type"]))

    # answers -----------------------------------------------------------------------------------

    def _headers(self, entry, body, ident=True):
        h = []
        if ident:
            h.append(("Fennic-Version", entry.get("ident", "fennic/1.0")))
        h.append(("Content-Type", "application/octet-stream"))
        h.append(("Content-Length", str(len(body))))
        return h

    def response_packet(self, entry, record, result=0, cmd=None, sbuffer=None, length_delta=0):
        now_ms = int(time.time() * 1000)
        values = {
            "result": entry.get("result", result),
            "cmd": entry.get("cmd", cmd if cmd is not None else record.get("cmd") or 0),
            "sBuffer": sbuffer,
            "gatewayIp": entry.get("gatewayIp", "10.20.30.40"),
            "serverTime": entry.get("serverTime", now_ms + int(entry.get("timeDelta", 0))),
            "status": entry.get("status", "ok"),
            "oskel": entry.get("oskel", "OSKEL-TEST-0001"),
            "valueMap": entry.get("valueMap"),
        }
        attrs = W.structure_attribute(W.ATTRIBUTE, W.RESPONSE_TYPE, S.RESPONSE_PKG, values)
        return W.write_packet(attrs, length_delta=length_delta), values

    def strategy_payload(self, entry):
        values = {
            "enable": entry.get("enable", 1),
            "enableUserInfo": entry.get("enableUserInfo", 1),
            "enableQuery": entry.get("enableQuery", 1),
            "url": entry.get("url", "http://127.0.0.1/analytics/wexosync"),
            "expUrl": entry.get("expUrl", "http://127.0.0.1/analytics/wexosync"),
            "security": entry.get("security"),
            "valueMap": entry.get("valueMap"),
            "strategylastUpdateTime": entry.get("strategylastUpdateTime", int(time.time() * 1000)),
            "httpsUrl": entry.get("httpsUrl", "https://127.0.0.1/analytics/wexosync"),
            "httpsExpUrl": entry.get("httpsExpUrl", "https://127.0.0.1/analytics/wexosync"),
            "eventRecordCount": entry.get("eventRecordCount", 10),
            "eventTimeInterval": entry.get("eventTimeInterval", 60),
        }
        fields = S.encode(S.WEXO_STRATEGY, values)
        form = entry.get("payload", "normal")
        key = entry.get("key", self.strategy_key)
        if form == "normal":
            payload = W.des_encrypt(W.gzip_compress(fields), key)
        elif form == "gzip-only":
            payload = W.gzip_compress(fields)
        elif form == "des-only":
            payload = W.des_encrypt(fields, key)
        elif form == "bomb":
            payload = W.des_encrypt(W.gzip_bomb(int(entry.get("bombSize", DEFAULT_BOMB))), key)
        elif form == "garbage":
            payload = os.urandom(64)
        else:
            raise ScriptError("unknown strategy payload %r" % form)
        return payload, values

    def _answer(self, entry, record):
        name = entry["answer"]
        if name == "delay":
            inner = self._answer(entry.get("then", {"answer": "accept"}), record)
            inner.delay = float(entry["seconds"])
            return inner
        if name == "drop":
            return Answer(drop=True)
        if name == "accept-nstat":
            h = self._headers(entry, b"")
            h.insert(1, ("nstat", "7"))
            return Answer(200, h, b"")
        if name == "short-body":
            return Answer(200, self._headers(entry, b"\x00\x00\x00"), b"\x00\x00\x00")
        if name == "strategy":
            payload, strategy = self.strategy_payload(entry)
            body, response = self.response_packet(entry, record, cmd=510, sbuffer=payload)
            record["answer"]["strategy"] = strategy
        else:
            body, response = self.response_packet(entry, record, result=1 if name == "refuse" else 0,
                                                  length_delta=1 if name == "bad-packet" else 0)
        record["answer"]["response"] = response
        status = 500 if name == "status-500" else 200
        if name == "wrong-ident":
            entry = dict(entry, ident=entry.get("ident", "Fennic/1.0"))
        return Answer(status, self._headers(entry, body, ident=name != "no-ident"), body)
