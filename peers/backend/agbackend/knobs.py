"""Fault knobs: rules that change how envelopes and items are answered.

A knob is a dict with "knob" (its kind), optional match fields and the kind's own parameters:
    cmd       the command id it applies to (for envelope kinds: any item of the envelope); any
              command when absent
    listener  the listener name ("main", "ipv4", "plain-<address>"); any when absent
    times     how many times it fires before it is removed; for ever when absent
    skip      how many matches pass untouched before it starts firing (default 0)

Envelope kinds (the answer to the whole request):
    http      {"status": 500}       answer with that HTTP status and no body
    drop      {}                    close the connection without an answer
    retcode   {"code": 2}           head return code, no body
    envelope  {"mode": m}           m = "empty" (HTTP 200, empty body), "broken" (bytes that do not
                                    decode), "noitems" (return code 0, no items), "badsecret" (a key
                                    block answer whose SCSecret does not decode); the commands run
                                    and their answer is then "truncated" (cut in half), "tampered"
                                    (one byte of the sealed body changed) or sealed with another
                                    key ("wrongkey")
    delay     {"seconds": 20}       wait before answering (combines with the others)
    flags     {"value": 3}          response flags: bit 0 body not compressed, bit 1 not encrypted
Item kinds (the answer to one command item):
    access      {"code": 72}        access-layer code, empty body, command not run
    business    {"code": 5}         business-layer code, empty body, command not run
    unanswered  {}                  no answer item, command not run
    item_body   {"body": b}         the command runs; its answer body is replaced: "empty",
                                    "broken" (bytes that do not decode) or hex bytes
    reply       {"fields": {...}}   the command runs; named fields of its reply are overridden
"""

import threading

ENVELOPE_OUTCOME = ("http", "drop", "retcode", "envelope")
ENVELOPE_EXTRA = ("delay", "flags")
ITEM_OUTCOME = ("access", "business", "unanswered")
ITEM_EXTRA = ("item_body", "reply")

_PARAMS = {
    "http": {"status": int}, "drop": {}, "retcode": {"code": int}, "envelope": {"mode": str},
    "delay": {"seconds": (int, float)}, "flags": {"value": int},
    "access": {"code": int}, "business": {"code": int}, "unanswered": {},
    "item_body": {"body": str}, "reply": {"fields": dict},
}
_MATCH = {"knob": str, "cmd": int, "listener": str, "times": int, "skip": int}
ENVELOPE_MODES = ("empty", "broken", "noitems", "badsecret", "truncated", "tampered", "wrongkey")
# The modes in which the commands run and the answer is spoiled afterwards.
ANSWER_MODES = ("noitems", "badsecret", "truncated", "tampered", "wrongkey")


class KnobError(ValueError):
    pass


def validate(knob):
    if not isinstance(knob, dict) or knob.get("knob") not in _PARAMS:
        raise KnobError("unknown knob kind %r; known: %s" % (
            knob.get("knob") if isinstance(knob, dict) else knob, ", ".join(sorted(_PARAMS))))
    params = _PARAMS[knob["knob"]]
    for k, v in knob.items():
        want = _MATCH.get(k) or params.get(k)
        if want is None:
            raise KnobError("knob %s takes no field %r" % (knob["knob"], k))
        if isinstance(v, bool) or not isinstance(v, want):
            raise KnobError("knob %s: field %r has the wrong type" % (knob["knob"], k))
    for k in params:
        if k not in knob:
            raise KnobError("knob %s needs field %r" % (knob["knob"], k))
    if knob.get("times", 1) < 1 or knob.get("skip", 0) < 0:
        raise KnobError("times must be 1 or more and skip 0 or more")
    if knob["knob"] == "envelope" and knob["mode"] not in ENVELOPE_MODES:
        raise KnobError("envelope mode must be one of " + ", ".join(ENVELOPE_MODES))
    if knob["knob"] == "flags" and not 0 <= knob["value"] <= 3:
        raise KnobError("flags must be 0 to 3")
    if knob["knob"] == "item_body" and knob["body"] not in ("empty", "broken"):
        try:
            bytes.fromhex(knob["body"])
        except ValueError:
            raise KnobError("item_body must be empty, broken or hex bytes") from None
    return dict(knob)


class Knobs:
    def __init__(self):
        self.rules = []
        self.lock = threading.Lock()

    def add(self, knob):
        knob = validate(knob)
        with self.lock:
            self.rules.append(knob)
        return knob

    def clear(self):
        with self.lock:
            self.rules.clear()

    def snapshot(self):
        with self.lock:
            return [dict(r) for r in self.rules]

    def take(self, kinds, cmds, listener):
        """The first rule of these kinds matching any of the commands and the listener, fired."""
        with self.lock:
            for rule in self.rules:
                if rule["knob"] not in kinds:
                    continue
                if "cmd" in rule and rule["cmd"] not in cmds:
                    continue
                if "listener" in rule and rule["listener"] != listener:
                    continue
                if rule.get("skip", 0) > 0:
                    rule["skip"] -= 1
                    continue
                if "times" in rule:
                    rule["times"] -= 1
                    if rule["times"] <= 0:
                        self.rules.remove(rule)
                return dict(rule)
        return None
