"""The journal: every decoded envelope, item, push and response, as JSON lines.

Entries are numbered from 1 in the order they were made. `query` selects entries after a number
and matching filters; a filter names a field (dotted for nested fields, e.g. "reply.access") and
the value it must have, compared as JSON text ("3" matches the integer 3, "true" the boolean,
"abc" the string "abc"). `query` can wait until enough entries match.
"""

import json
import threading
import time


def jsonable(v):
    if isinstance(v, (bytes, bytearray)):
        return bytes(v).hex()
    if isinstance(v, dict):
        return {str(k): jsonable(e) for k, e in v.items()}
    if isinstance(v, (list, tuple)):
        return [jsonable(e) for e in v]
    if isinstance(v, str):
        return str(v)
    return v


def dumps(entry):
    return json.dumps(entry, ensure_ascii=False, separators=(",", ":"))


def _lookup(entry, path):
    v = entry
    for part in path.split("."):
        if isinstance(v, dict) and part in v:
            v = v[part]
        elif isinstance(v, list) and part.lstrip("-").isdigit() and -len(v) <= int(part) < len(v):
            v = v[int(part)]
        else:
            return _MISSING
    return v


_MISSING = object()


def matches(entry, filters):
    for path, want in filters.items():
        v = _lookup(entry, path)
        if v is _MISSING:
            return False
        text = v if isinstance(v, str) else json.dumps(v, ensure_ascii=False, separators=(",", ":"))
        if text != want:
            return False
    return True


class Journal:
    def __init__(self, path=None):
        self.entries = []
        self.cond = threading.Condition()
        self.file = open(path, "a", encoding="utf-8") if path else None

    def add(self, entry):
        entry = jsonable(entry)
        with self.cond:
            entry = dict(n=len(self.entries) + 1, time=round(time.time(), 3), **entry)
            self.entries.append(entry)
            if self.file:
                self.file.write(dumps(entry) + "\n")
                self.file.flush()
            self.cond.notify_all()
        return entry["n"]

    def last(self):
        with self.cond:
            return len(self.entries)

    def query(self, since=0, filters=None, wait=0.0, count=1, limit=None):
        """Entries numbered above `since` that match; waits up to `wait` s for `count` of them."""
        filters = filters or {}
        deadline = time.monotonic() + wait
        with self.cond:
            while True:
                found = [e for e in self.entries[since:] if matches(e, filters)]
                left = deadline - time.monotonic()
                if len(found) >= count or left <= 0:
                    return found[:limit] if limit else found
                self.cond.wait(left)

    def close(self):
        if self.file:
            self.file.close()
            self.file = None
