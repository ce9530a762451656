"""The back end's state and its answer to one request envelope.

`Backend.handle(raw, listener, peer)` opens a request envelope, checks it layer by layer, runs
every command item, appends the queued pushes and seals the answer; it returns an `Outcome`
(HTTP status, body, and whether to drop the connection or wait first). Everything it decoded and
answered goes to the journal. The network side lives in `net.py`.
"""

import base64
import hashlib
import hmac
import re
import secrets
import struct
import threading
import time
import zlib
from collections import deque

from . import envelope as E
from . import knobs as K
from . import schema as S
from . import smcrypto
from .journal import Journal, jsonable

DEFAULT_CONFIG = {
    "product_key": "AGTESTPRODUCTKEY18",
    "session_validity": 3600,       # seconds a granted session lasts
    "nonce_window": 600,            # seconds a nonce is remembered; 0 disables the nonce check
    "timestamp_window": 300,        # allowed distance of the request's clock; 0 disables the check
    "rotate_tokens": True,          # a new anti-replay token in every answer, else one for ever
    "token_memory": 64,             # how many recent tokens are still accepted
    "guid_prefix": "AGTEST",
    "codes": {                      # head return codes of refused envelopes; item codes
        "bad_envelope": 3,          # the request skin does not decode
        "bad_head": 4,              # head field 0 is not 21 or field 4 not 2
        "bad_product_key": 5,
        "bad_key_block": 6,         # key block undecodable, wrong size or does not decrypt
        "no_key": 7,                # neither key block nor session id
        "bad_signature": 8,
        "bad_body": 9,              # body does not decrypt, inflate or decode
        "seq_mismatch": 10,         # body field 0 differs from head field 5
        "replay": 11,               # nonce seen, timestamp outside the window, unknown token
        "unknown_command": 1,       # access code of an item whose command is not served
        "bad_request": 400,         # business code of an item whose body does not decode
    },
}

ALNUM = re.compile(r"[A-Za-z0-9]{16}\Z")
BROKEN = b"\xff\xff\xff\xff"        # no tagged field starts with a head of type 15


class Outcome:
    def __init__(self, status=200, body=b"", drop=False, delay=0.0):
        self.status = status
        self.body = body
        self.drop = drop
        self.delay = delay


class Session:
    def __init__(self, sid, key, validity, now):
        self.id = sid
        self.key = key
        self.expires = now + validity

    def expired(self, now):
        return now > self.expires


class Refused(Exception):
    def __init__(self, code, reason):
        super().__init__(reason)
        self.code = code
        self.reason = reason


class Context:
    """What a command handler may know about the envelope its item came in."""

    def __init__(self, n, listener, peer, guid):
        self.n = n
        self.listener = listener
        self.peer = peer
        self.guid = guid


def _update_config(config, changes):
    for k, v in changes.items():
        if k not in config:
            raise ValueError("unknown setting %r" % k)
        if k == "codes":
            if not isinstance(v, dict):
                raise ValueError("codes must be an object")
            for ck, cv in v.items():
                if ck not in config["codes"] or isinstance(cv, bool) or not isinstance(cv, int):
                    raise ValueError("unknown or non-integer code %r" % ck)
            config["codes"].update(v)
            continue
        cur = config[k]
        if isinstance(cur, bool) != isinstance(v, bool) or not isinstance(v, type(cur)):
            if not (isinstance(cur, (int, float)) and isinstance(v, (int, float)) and not isinstance(v, bool)):
                raise ValueError("setting %r has the wrong type" % k)
        config[k] = v


# What a guardian's record may say of the guardian and the child (seed "unions", GET /binding).
GUARDIAN_PROFILE = ("nickName", "avatarURLString", "childName", "childAvatarURLString")


def draw_png(text, size=29, scale=4):
    """A black-and-white square PNG whose modules follow SM3 of the text (a stand-in QR image)."""
    seed = smcrypto.sm3(text.encode("utf-8"))
    bits = []
    while len(bits) < size * size:
        seed = smcrypto.sm3(seed)
        bits += [(b >> i) & 1 for b in seed for i in range(8)]
    side = size * scale
    rows = bytearray()
    for y in range(side):
        rows.append(0)
        rows += bytes(0 if bits[(y // scale) * size + x // scale] else 255 for x in range(side))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    ihdr = struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b"")


class Backend:
    def __init__(self, private_key, config=None, journal=None):
        self.d = private_key if isinstance(private_key, int) else int.from_bytes(private_key, "big")
        self.public_key = smcrypto.public_key(self.d)
        self.config = {k: (dict(v) if isinstance(v, dict) else v) for k, v in DEFAULT_CONFIG.items()}
        if config:
            _update_config(self.config, config)
        self.journal = journal or Journal()
        self.knobs = K.Knobs()
        self.lock = threading.RLock()
        self.clock = time.time
        self.sessions = {}
        self.nonces = {}
        self.tokens = deque()
        self.devices = {}
        self.next_guids = deque()
        self.guid_counter = 0
        self.unions = {}
        self.bindings = {}
        self.qr = {}
        self.pushes = []
        self.push_counter = 1000
        self.acks = []
        self.list_hashes = {}
        self.ip_acks = []
        self.ipv4_reports = []
        self.tickets = {}
        self.ticket_counter = 0

    # Control ------------------------------------------------------------------------------------

    def configure(self, changes):
        with self.lock:
            _update_config(self.config, changes)

    def seed(self, data):
        """Adds state: devices, guardians (unions), bindings, QR images, GUIDs to hand out."""
        with self.lock:
            for dev in data.get("devices", []):
                d = self._device(dev["guid"])
                if "verifyKey" in dev:
                    d["verifyKey"] = int(dev["verifyKey"])
            for u in data.get("unions", []):
                entry = self.unions.setdefault(u["unionId"], {"passwordMd5": None, "letter": "", "profile": {}})
                for key in GUARDIAN_PROFILE:
                    if key in u:
                        entry["profile"][key] = u[key]
                if "password" in u:
                    entry["passwordMd5"] = hashlib.md5(u["password"].encode("utf-8")).hexdigest()
                elif "passwordMd5" in u:
                    entry["passwordMd5"] = (u["passwordMd5"] or "").lower() or None
                if "letter" in u:
                    entry["letter"] = u["letter"]
            for b in data.get("bindings", []):
                if b.get("unionId"):
                    self.bindings[b["guid"]] = b["unionId"]
                else:
                    self.bindings.pop(b["guid"], None)
            for q in data.get("qr", []):
                png = base64.b64decode(q["png"]) if "png" in q else draw_png(q.get("text", q["page"]))
                self.qr[(q.get("guid", ""), q["page"])] = (png, int(q.get("wrap", 0)))
            self.next_guids.extend(data.get("nextGuids", []))

    def binding(self, guid):
        """Whether a device is bound, and to which guardian (with the guardian's profile)."""
        with self.lock:
            union_id = self.bindings.get(guid)
            answer = {"guid": guid, "bound": union_id is not None, "unionId": union_id or ""}
            if union_id is not None:
                answer.update(self.unions.get(union_id, {}).get("profile", {}))
            return answer

    def queue_push(self, p):
        """Queues a push for the next answers; returns its push id."""
        with self.lock:
            if "hiplist" in p:
                h = p["hiplist"]
                cmd, body = 10155, S.SCHIPList.encode({"hash": h["hash"], "ips": h["ips"]},
                                                      omit=("flag", "unused4", "extra"))
                self.list_hashes[10155] = h["hash"]
            elif "iplist" in p:
                h = p["iplist"]
                cmd, body = 10150, S.SCIPList.encode({k: h.get(k) for k in ("hash", "cm", "cu", "ct")})
                self.list_hashes[10150] = h["hash"]
            elif "ipv4report" in p:
                cmd, body = 10171, S.SCIPv4ReportPush.encode(p["ipv4report"])
            else:
                cmd, body = int(p["cmd"]), bytes.fromhex(p.get("body", ""))
            if "pushId" in p:
                pid = int(p["pushId"])
            else:
                self.push_counter += 1
                pid = self.push_counter
            copies = int(p.get("copies", 1))
            if copies < 1:
                raise ValueError("copies must be 1 or more")
            self.pushes.append({"cmd": cmd, "pushId": pid, "body": body, "text": p.get("text", ""),
                                "copies": copies, "guid": p.get("guid")})
            return pid

    def expire_sessions(self, sid=None):
        with self.lock:
            if sid is None:
                n = len(self.sessions)
                self.sessions.clear()
                return n
            return 1 if self.sessions.pop(sid, None) else 0

    def snapshot(self):
        """A copy of the state as JSON values."""
        with self.lock:
            return jsonable({
                "public_key": self.public_key.hex(),
                "config": self.config,
                "devices": self.devices,
                "bindings": self.bindings,
                "unions": {u: dict(v["profile"], hasPassword=bool(v["passwordMd5"]), letter=v["letter"])
                           for u, v in self.unions.items()},
                "sessions": sorted(self.sessions),
                "pushes": self.pushes,
                "acks": self.acks,
                "ip_acks": self.ip_acks,
                "list_hashes": {str(k): v for k, v in self.list_hashes.items()},
                "ipv4_reports": self.ipv4_reports,
                "tickets": self.tickets,
                "knobs": self.knobs.snapshot(),
                "journal_last": self.journal.last(),
            })

    # One request --------------------------------------------------------------------------------

    def handle(self, raw, listener="main", peer="127.0.0.1", path="/"):
        with self.lock:
            return self._handle(bytes(raw), listener, peer, path)

    def _handle(self, raw, listener, peer, path):
        now = self.clock()
        codes = self.config["codes"]
        env = {"kind": "envelope", "listener": listener, "peer": peer, "path": path, "size": len(raw)}
        seq = 0
        try:
            try:
                skin = S.CSPelagonSkin.decode(raw)
            except S.SchemaError as e:
                raise Refused(codes["bad_envelope"], "request skin does not decode: %s" % e) from None
            head = skin["head"]
            seq = head["seq"]
            env.update(head=head, key_block=bool(skin["secret"]), body_size=len(skin["body"]), lint=list(skin.lint))
            if head["version"] != 21 or head["fixed4"] != 2:
                raise Refused(codes["bad_head"], "head fields 0/4 are %d/%d, not 21/2" % (head["version"], head["fixed4"]))
            key, existing = self._key(skin, head, env, now)
            env["signature_ok"] = hmac.compare_digest(head["signature"], smcrypto.hmac_sha256_b64(key, skin["body"]))
            if not env["signature_ok"]:
                raise Refused(codes["bad_signature"], "signature does not match the body")
            try:
                body = S.CSPelagon.decode(E.open_body(key, skin["body"]))
            except (smcrypto.CryptoError, E.EnvelopeError, S.SchemaError) as e:
                raise Refused(codes["bad_body"], "body does not open: %s" % e) from None
            env["lint"] += body.lint
            env["body"] = {k: v for k, v in body.items() if k != "items"}
            env["items"] = len(body["items"])
            if body["seq"] != seq:
                raise Refused(codes["seq_mismatch"], "body seq %d, head seq %d" % (body["seq"], seq))
            self._check_replay(body, env, now)
        except Refused as r:
            env["error"] = r.reason
            n = self.journal.add(env)
            return self._refuse(n, r.code, seq)
        granted = None
        if existing is None:
            granted = Session(secrets.token_hex(16), key, self.config["session_validity"], now)
            self.sessions[granted.id] = granted
            env["session_granted"] = granted.id
        n = self.journal.add(env)
        return self._answer(n, body, key, granted, listener, peer, seq)

    def _key(self, skin, head, env, now):
        """(session key, existing session or None for a key block)."""
        codes = self.config["codes"]
        if skin["secret"]:
            try:
                secret = S.CSSecret.decode(skin["secret"])
            except S.SchemaError as e:
                raise Refused(codes["bad_key_block"], "key block does not decode: %s" % e) from None
            env["lint"] += secret.lint
            env["secret"] = {"fixed0": secret["fixed0"], "version": secret["version"],
                             "cipher_size": len(secret["cipher"]),
                             "product_key_ok": secret["productKey"] == self.config["product_key"]}
            env["session"] = "new"
            if secret["version"] != 1 or len(secret["cipher"]) != 112:
                raise Refused(codes["bad_key_block"], "key block version %d with a %d-byte cipher" % (
                    secret["version"], len(secret["cipher"])))
            if not env["secret"]["product_key_ok"]:
                raise Refused(codes["bad_product_key"], "product key does not match")
            try:
                key = smcrypto.decrypt(self.d, secret["cipher"])
            except smcrypto.CryptoError as e:
                raise Refused(codes["bad_key_block"], "session key does not decrypt: %s" % e) from None
            if not ALNUM.match(key.decode("latin-1")):
                raise Refused(codes["bad_key_block"], "session key is not 16 letters and digits")
            return key, None
        sid = head["sessionId"]
        if not sid:
            env["session"] = "none"
            raise Refused(codes["no_key"], "neither key block nor session id")
        s = self.sessions.get(sid)
        if s is None or s.expired(now):
            env["session"] = "unknown" if s is None else "expired"
            self.sessions.pop(sid, None)
            raise Refused(2, "session %s" % env["session"])
        env["session"] = "known"
        return s.key, s

    def _check_replay(self, body, env, now):
        cfg = self.config
        code = cfg["codes"]["replay"]
        if not ALNUM.match(body["nonce"]):
            env["lint"].append("nonce is not 16 letters and digits")
        window = cfg["nonce_window"]
        if window > 0:
            for nonce, seen in list(self.nonces.items()):
                if now - seen > window:
                    del self.nonces[nonce]
            if body["nonce"] in self.nonces:
                env["replay"] = "nonce"
                raise Refused(code, "nonce seen before")
        if cfg["timestamp_window"] > 0 and abs(body["timestamp"] / 1000.0 - now) > cfg["timestamp_window"]:
            env["replay"] = "timestamp"
            raise Refused(code, "timestamp %d is outside the window" % body["timestamp"])
        if body["token"] and body["token"] not in self.tokens:
            env["replay"] = "token"
            raise Refused(code, "token was never issued or is too old")
        env["replay"] = "ok"
        if window > 0:
            self.nonces[body["nonce"]] = now

    def _refuse(self, n, code, seq):
        out = S.SCPelagonSkin.encode({"head": {"retCode": code, "seq": seq}})
        self.journal.add({"kind": "response", "envelope": n, "http": 200, "retcode": code, "flags": 0})
        return Outcome(body=out)

    def _token(self):
        if self.tokens and not self.config["rotate_tokens"]:
            return self.tokens[-1]
        t = secrets.token_hex(8)
        self.tokens.append(t)
        while len(self.tokens) > max(1, self.config["token_memory"]):
            self.tokens.popleft()
        return t

    def _answer(self, n, body, key, granted, listener, peer, seq):
        items = body["items"]
        cmds = [it["cmd"] for it in items]
        guid = body["pelagonfin"]["guid"]
        resp = {"kind": "response", "envelope": n}
        delay = self.knobs.take(("delay",), cmds, listener)
        delay_s = float(delay["seconds"]) if delay else 0.0
        if delay:
            resp["delay"] = delay_s
        fault = self.knobs.take(K.ENVELOPE_OUTCOME, cmds, listener)
        if fault and not (fault["knob"] == "envelope" and fault["mode"] in K.ANSWER_MODES):
            resp["fault"] = fault
            for it in items:
                self._journal_item(n, it, listener, guid, skipped=fault["knob"])
            if fault["knob"] == "http":
                out = Outcome(status=fault["status"])
            elif fault["knob"] == "drop":
                out = Outcome(drop=True)
            elif fault["knob"] == "retcode":
                secret = b"" if fault["code"] == 2 or granted is None else self._secret(granted)
                out = Outcome(body=S.SCPelagonSkin.encode({"head": {"retCode": fault["code"], "seq": seq},
                                                           "secret": secret}))
                resp["retcode"] = fault["code"]
            else:
                out = Outcome(body=b"" if fault["mode"] == "empty" else BROKEN)
            resp["http"] = None if out.drop else out.status
            self.journal.add(resp)
            out.delay = delay_s
            return out
        answers = []
        if fault and fault["mode"] == "noitems":
            resp["fault"] = fault
            for it in items:
                self._journal_item(n, it, listener, guid, skipped="noitems")
        else:
            ctx = Context(n, listener, peer, guid)
            for it in items:
                a = self._item(ctx, it)
                if a is not None:
                    answers.append(a)
        pushes = self._take_pushes(n, guid)
        flags_knob = self.knobs.take(("flags",), cmds, listener)
        flags = flags_knob["value"] if flags_knob else 0
        token = self._token()
        encoded = S.SCPelagon.encode({"items": answers + pushes, "token": token})
        secret = b"" if granted is None else self._secret(granted)
        mode = fault["mode"] if fault else None
        if mode in ("badsecret", "truncated", "tampered", "wrongkey"):
            resp["fault"] = fault
        if mode == "badsecret":
            secret = BROKEN
        sealed = E.seal_body(bytes(b ^ 0x5A for b in key) if mode == "wrongkey" else key, encoded, flags)
        if mode == "tampered":
            sealed = sealed[:len(sealed) // 2] + bytes([sealed[len(sealed) // 2] ^ 0x01]) + sealed[len(sealed) // 2 + 1:]
        out = S.SCPelagonSkin.encode({"head": {"flags": flags, "retCode": 0, "seq": seq}, "secret": secret,
                                      "body": sealed})
        if mode == "truncated":
            out = out[:len(out) // 2]
        resp.update(http=200, retcode=0, flags=flags, answered=[a["seq"] for a in answers],
                    pushes=[p["push"]["pushId"] for p in pushes], token=token,
                    session_granted=granted.id if granted else None)
        self.journal.add(resp)
        return Outcome(body=out, delay=delay_s)

    def _secret(self, session):
        return S.SCSecret.encode({"sessionId": session.id, "validity": self.config["session_validity"]})

    def _take_pushes(self, n, guid):
        out = []
        for p in list(self.pushes):
            if p["guid"] is not None and p["guid"] != guid:
                continue
            out.append({"cmd": p["cmd"], "seq": 0, "body": p["body"],
                        "push": {"pushId": p["pushId"], "text": p["text"]}})
            self.journal.add({"kind": "push", "envelope": n, "cmd": p["cmd"], "push_id": p["pushId"],
                              "body": p["body"]})
            p["copies"] -= 1
            if p["copies"] <= 0:
                self.pushes.remove(p)
        return out

    # One item -----------------------------------------------------------------------------------

    def _item_entry(self, n, it, listener, guid):
        entry = {"kind": "item", "envelope": n, "listener": listener, "guid": guid, "cmd": it["cmd"],
                 "seq": it["seq"], "push_ack": it["push"]["pushId"], "data_type": it["dataType"],
                 "body": it["body"], "extra": it["extra"], "cmd_name": "", "header": None}
        if it["header"]:
            try:
                entry["header"] = S.TessikHeader.decode(it["header"])
                entry["cmd_name"] = entry["header"]["cmdName"]
            except S.SchemaError as e:
                entry["header_error"] = str(e)
        return entry

    def _journal_item(self, n, it, listener, guid, skipped):
        entry = self._item_entry(n, it, listener, guid)
        entry.update(reply=None, skipped=skipped)
        self.journal.add(entry)

    def _item(self, ctx, it):
        entry = self._item_entry(ctx.n, it, ctx.listener, ctx.guid)
        cmd = it["cmd"]
        answer = {"cmd": cmd + 10000, "seq": it["seq"], "dataType": it["dataType"]}
        if it["header"]:
            answer["header"] = S.TessikRespHeader.encode({"status": 200})
        fault = self.knobs.take(K.ITEM_OUTCOME, [cmd], ctx.listener)
        reply_schema = None
        if fault:
            entry["fault"] = fault
            if fault["knob"] == "unanswered":
                entry["reply"] = None
                self.journal.add(entry)
                return None
            answer["access" if fault["knob"] == "access" else "business"] = fault["code"]
        elif it["push"]["pushId"]:
            self._ack(ctx, it, entry)
        elif cmd not in self.COMMANDS:
            entry["note"] = "command not served"
            answer["access"] = self.config["codes"]["unknown_command"]
        else:
            req_schema, reply_schema, handler = self.COMMANDS[cmd]
            try:
                req = req_schema.decode(it["body"]) if req_schema else None
                if req is not None:
                    entry["request"] = req
                    entry["lint"] = req.lint
                values = handler(self, ctx, req, entry)
            except S.SchemaError as e:
                entry["decode_error"] = str(e)
                answer["business"] = self.config["codes"]["bad_request"]
                reply_schema = None
            else:
                override = self.knobs.take(("reply",), [cmd], ctx.listener)
                if reply_schema:
                    answer["body"] = reply_schema.encode(values)
                if override and reply_schema:
                    entry.setdefault("modified", []).append(override)
                    try:
                        answer["body"] = reply_schema.encode(dict(values or {}, **override["fields"]))
                    except (KeyError, TypeError, ValueError) as e:
                        entry["knob_error"] = "reply fields do not fit %s: %s" % (reply_schema.name, e)
        body_knob = self.knobs.take(("item_body",), [cmd], ctx.listener)
        if body_knob:
            entry.setdefault("modified", []).append(body_knob)
            b = body_knob["body"]
            answer["body"] = b"" if b == "empty" else BROKEN if b == "broken" else bytes.fromhex(b)
        reply = {"cmd": answer["cmd"], "access": answer.get("access", 0), "business": answer.get("business", 0),
                 "body": answer.get("body", b"")}
        if reply_schema and not body_knob and reply["body"]:
            reply["decoded"] = reply_schema.decode(reply["body"])
        entry["reply"] = reply
        self.journal.add(entry)
        return answer

    def _ack(self, ctx, it, entry):
        pid = it["push"]["pushId"]
        self.acks.append({"pushId": pid, "cmd": it["cmd"], "envelope": ctx.n})
        entry["note"] = "push acknowledged"

    # Commands -----------------------------------------------------------------------------------

    def _device(self, guid):
        d = self.devices.get(guid)
        if d is None:
            d = self.devices[guid] = {"guid": guid, "record": None, "registrations": 0, "updates": 0,
                                      "verifyKey": 0, "profile": {}, "profileReports": 0, "features": [],
                                      "deviceInfo": None}
        return d

    def _new_guid(self):
        if self.next_guids:
            return self.next_guids.popleft()
        self.guid_counter += 1
        return "%s%012d" % (self.config["guid_prefix"], self.guid_counter)

    def _cmd_register(self, ctx, req, entry):
        guid = self._new_guid()
        d = self._device(guid)
        d["record"] = req["userInfo"]
        d["registrations"] += 1
        entry["assigned"] = guid
        return {"guid": guid}

    def _cmd_update(self, ctx, req, entry):
        if ctx.guid not in self.devices:
            entry["note"] = "update for a GUID this server never assigned"
        d = self._device(ctx.guid)
        d["record"] = req["userInfo"]
        d["updates"] += 1
        return {"guid": ctx.guid}

    def _cmd_ipv4(self, ctx, req, entry):
        ip = ctx.peer[7:] if ctx.peer.startswith("::ffff:") else ctx.peer
        self.ipv4_reports.append({"listener": ctx.listener, "peer": ip, "guid": ctx.guid, "envelope": ctx.n})
        return {"retCode": 0, "clientIpv4": ip}

    def _ip_ack(self, ctx, req, entry, push_cmd):
        expected = self.list_hashes.get(push_cmd)
        ok = expected is not None and (req["hash"] & 0xFFFFFFFF) == (expected & 0xFFFFFFFF)
        self.ip_acks.append({"cmd": entry["cmd"], "hash": req["hash"], "ok": ok, "envelope": ctx.n})
        entry["check"] = {"expected": expected, "hash_ok": ok}
        return None

    def _cmd_iplist_ack(self, ctx, req, entry):
        return self._ip_ack(ctx, req, entry, 10150)

    def _cmd_hiplist_ack(self, ctx, req, entry):
        return self._ip_ack(ctx, req, entry, 10155)

    def _cmd_profile(self, ctx, req, entry):
        items = [S.KeyValueProfile.decode(b) for b in req["items"]]
        entry["profile_items"] = items
        d = self._device(ctx.guid)
        expected = d["verifyKey"]
        ok = req["lastKeyCode"] == expected
        entry["check"] = {"expected_last": expected, "verify_ok": ok}
        d["verifyKey"] = req["currKeyCode"]
        d["profileReports"] += 1
        if not ok:
            return {"msg": "verify key mismatch", "result": -2}
        action = req["actionType"]
        if action == 0:
            d["profile"] = {}
        for item in items:
            if action == 2:
                d["profile"].pop(str(item["keyId"]), None)
            else:
                d["profile"][str(item["keyId"])] = item
        return {"msg": "", "result": 0}

    def _cmd_feature(self, ctx, req, entry):
        self._device(ctx.guid)["features"].extend(req["features"])
        return {"result": 0}

    def _cmd_vid_ticket(self, ctx, req, entry):
        entry["payload"] = S.CSVIDBaseIOSStruct.decode(req["payload"])
        self.ticket_counter += 1
        ticket = "TICKET%06d" % self.ticket_counter
        self.tickets[ticket] = "VID%06d" % self.ticket_counter
        return {"result": 0, "payload": S.SCVIDBaseStruct.encode({"ticket": ticket})}

    def _cmd_vid_resolve(self, ctx, req, entry):
        vid = self.tickets.get(req["ticket"], "")
        return {"result": 0 if vid else 1, "vid": vid}

    def _cmd_qr(self, ctx, req, entry):
        png, wrap = self.qr.get((req["guid"], req["page"])) or self.qr.get(("", req["page"])) or (None, 0)
        if png is None:
            png = draw_png(req["guid"] + "|" + req["page"])
        text = base64.b64encode(png).decode("ascii")
        if wrap > 0:
            text = "\r\n".join(text[i:i + wrap] for i in range(0, len(text), wrap))
        return {"retCode": 0, "msg": "", "buffer": text}

    def _cmd_device_info(self, ctx, req, entry):
        info = req["deviceInfo"]
        self._device(info["guid"] or ctx.guid)["deviceInfo"] = info
        return {"retCode": 0, "msg": ""}

    def _union(self, union_id):
        return self.unions.get(union_id)

    def _cmd_unbind(self, ctx, req, entry):
        u = self._union(req["unionId"])
        if u is None:
            return {"retCode": 1, "msg": "unknown guardian"}
        if not u["passwordMd5"]:
            return {"retCode": 2, "msg": "no password set"}
        if not hmac.compare_digest(req["pwd"].lower(), u["passwordMd5"]):
            entry["check"] = {"password_ok": False}
            return {"retCode": 3, "msg": "wrong password"}
        entry["check"] = {"password_ok": True}
        if self.bindings.get(req["guid"]) != req["unionId"]:
            return {"retCode": 4, "msg": "device not bound to this guardian"}
        del self.bindings[req["guid"]]
        entry["unbound"] = req["guid"]
        return {"retCode": 0, "msg": ""}

    def _cmd_password_exists(self, ctx, req, entry):
        u = self._union(req["unionId"])
        if u is None:
            return {"retCode": 1, "msg": "unknown guardian", "exists": 0}
        return {"retCode": 0, "msg": "", "exists": 1 if u["passwordMd5"] else 0}

    def _cmd_letter(self, ctx, req, entry):
        u = self._union(req["unionId"])
        if u is None:
            return {"retCode": 1, "msg": "unknown guardian", "content": ""}
        return {"retCode": 0, "msg": "", "content": u["letter"]}

    COMMANDS = {
        3: (S.CSIosRegist, S.SCIosRegist, _cmd_register),
        4: (S.CSIosUpdateRegist, S.SCIosUpdateRegist, _cmd_update),
        151: (S.IPListAck, None, _cmd_iplist_ack),
        156: (S.IPListAck, None, _cmd_hiplist_ack),
        993: (S.CSIPv4Report, S.SCIpv4Report, _cmd_ipv4),
        1053: (S.CSReportProfile, S.SCReportProfile, _cmd_profile),
        3651: (S.CSFeature, S.SCFeature, _cmd_feature),
        5010: (S.CSVIDBase, S.SCVIDBase, _cmd_vid_ticket),
        5011: (S.CSGetOpenidByTicket, S.SCGetOpenidByTicket, _cmd_vid_resolve),
        4840: (S.AG_CreateQRCodeReq, S.AG_CreateQRCodeRsp, _cmd_qr),
        4842: (S.AG_DeviceInfoReq, S.AG_CommonRsp, _cmd_device_info),
        4843: (S.AG_CheckPwdAndUnBindDeviceReq, S.AG_CommonRsp, _cmd_unbind),
        4845: (S.AG_ExistsPasswordReq, S.AG_FamilyPasswordExistsRsp, _cmd_password_exists),
        4850: (S.AG_QueryUserLetterReq, S.AG_QueryUserLetterRsp, _cmd_letter),
    }
