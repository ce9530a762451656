"""The tagged binary encoding of the report service, read and written from its wire rules alone.

A field is a head and a payload. A head carries a tag (0-255) and a type (0-13): tags below 15
take one byte, (tag << 4) | type; others take two, 0xF0 | type and then the tag. Numbers are
big-endian. Types:

    0-3   8/16/32/64-bit signed integer      8  map: count, then key (tag 0) / value (tag 1) fields
    4, 5  IEEE single, double                9  list: count, then each element at tag 0
    6     text with a 1-byte length          10 structure begin ... 11 structure end (byte 0x0B)
    7     text with a 4-byte length          12 the integer 0, no payload
    13    byte list: 0x00, the length as an integer field at tag 0, the raw bytes

Counts and lengths are integer fields at tag 0. A message on its own is the bare sequence of its
fields; nested, it is a structure-begin head, its fields and the structure end.

`parse(data)` reads a bare body into `Field`s without knowing any schema (the encoding describes
itself); it is strict about bounds (every length, count and nesting level is checked against what
is left) and records in `lint` whatever a faithful writer would not have written: an integer in a
wider type than it needs, a short text in the long form, fields out of tag order, a duplicate tag.

`Writer` writes fields the way the service's peers must: integers narrowed, texts in the short form
below 256 bytes.
"""

import struct

INT8, INT16, INT32, INT64, FLOAT, DOUBLE, TEXT1, TEXT4, MAP, LIST, BEGIN, END, ZERO, BYTES = range(14)
TYPE_NAMES = ("int8", "int16", "int32", "int64", "float", "double", "text1", "text4", "map", "list",
              "struct", "struct-end", "zero", "bytes")
INTEGER_TYPES = (INT8, INT16, INT32, INT64, ZERO)
MAX_DEPTH = 48


class DecodeError(ValueError):
    """Bytes that are not a well-formed tagged body."""


class Field:
    """One decoded field: its tag, wire type, value and offset of its head.

    Values: int (integer types and zero), float, bytes for texts (decoded by the schema layer, so a
    text that is not UTF-8 can be reported), bytes for byte lists, a list of Fields (tag 0) for a
    list, a list of (key Field, value Field) for a map, a list of Fields for a structure.
    """

    __slots__ = ("tag", "type", "value", "offset")

    def __init__(self, tag, type_, value, offset):
        self.tag = tag
        self.type = type_
        self.value = value
        self.offset = offset

    def __repr__(self):
        return "Field(%d, %s, %r)" % (self.tag, TYPE_NAMES[self.type], self.value)


def smallest_int_type(v):
    if v == 0:
        return ZERO
    if -0x80 <= v <= 0x7F:
        return INT8
    if -0x8000 <= v <= 0x7FFF:
        return INT16
    if -0x80000000 <= v <= 0x7FFFFFFF:
        return INT32
    return INT64


class _Reader:
    def __init__(self, data, lint):
        self.data = bytes(data)
        self.pos = 0
        self.lint = lint

    def need(self, n, what):
        if n < 0 or self.pos + n > len(self.data):
            raise DecodeError("%s at %d needs %d bytes, %d left" % (what, self.pos, n, len(self.data) - self.pos))

    def take(self, n, what):
        self.need(n, what)
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def at_end(self):
        return self.pos >= len(self.data)

    def head(self):
        start = self.pos
        b = self.take(1, "head")[0]
        type_, tag = b & 0x0F, b >> 4
        if tag == 15:
            tag = self.take(1, "two-byte head")[0]
            if tag < 15:
                self.lint.append("offset %d: tag %d in a two-byte head" % (start, tag))
        if type_ > BYTES:
            raise DecodeError("offset %d: unknown type %d" % (start, type_))
        return tag, type_, start

    def integer(self, type_, offset, what):
        if type_ == ZERO:
            return 0
        sizes = {INT8: (1, ">b"), INT16: (2, ">h"), INT32: (4, ">i"), INT64: (8, ">q")}
        if type_ not in sizes:
            raise DecodeError("offset %d: %s has type %s, not an integer" % (offset, what, TYPE_NAMES[type_]))
        n, fmt = sizes[type_]
        v = struct.unpack(fmt, self.take(n, what))[0]
        if smallest_int_type(v) != type_:
            self.lint.append("offset %d: %s %d written as %s" % (offset, what, v, TYPE_NAMES[type_]))
        return v

    def count(self, what):
        tag, type_, offset = self.head()
        if tag != 0:
            raise DecodeError("offset %d: %s at tag %d, not 0" % (offset, what, tag))
        v = self.integer(type_, offset, what)
        if v < 0:
            raise DecodeError("offset %d: negative %s %d" % (offset, what, v))
        return v

    def payload(self, tag, type_, offset, depth):
        if type_ in INTEGER_TYPES:
            return self.integer(type_, offset, "integer")
        if type_ == FLOAT:
            return struct.unpack(">f", self.take(4, "float"))[0]
        if type_ == DOUBLE:
            return struct.unpack(">d", self.take(8, "double"))[0]
        if type_ == TEXT1:
            return self.take(self.take(1, "text length")[0], "text")
        if type_ == TEXT4:
            n = struct.unpack(">I", self.take(4, "text length"))[0]
            if n < 256:
                self.lint.append("offset %d: text of %d bytes in the long form" % (offset, n))
            return self.take(n, "text")
        if type_ == BYTES:
            inner = self.take(1, "byte-list element head")[0]
            if inner != 0x00:
                raise DecodeError("offset %d: byte-list element head 0x%02X, not 0x00" % (offset, inner))
            return self.take(self.count("byte-list length"), "byte list")
        if depth >= MAX_DEPTH:
            raise DecodeError("offset %d: nested deeper than %d" % (offset, MAX_DEPTH))
        if type_ == LIST:
            n = self.count("list count")
            self.need(n, "list elements")  # each element takes a byte at least
            out = []
            for _ in range(n):
                out.append(self.field(depth + 1, want_tag=0, what="list element"))
            return out
        if type_ == MAP:
            n = self.count("map count")
            self.need(2 * n, "map entries")
            out = []
            for _ in range(n):
                k = self.field(depth + 1, want_tag=0, what="map key")
                v = self.field(depth + 1, want_tag=1, what="map value")
                out.append((k, v))
            return out
        if type_ == BEGIN:
            return self.fields(depth + 1, nested=True)
        raise DecodeError("offset %d: structure end where a value was expected" % offset)

    def field(self, depth, want_tag=None, what="field"):
        tag, type_, offset = self.head()
        if want_tag is not None and tag != want_tag:
            raise DecodeError("offset %d: %s at tag %d, not %d" % (offset, what, tag, want_tag))
        if type_ == END:
            raise DecodeError("offset %d: structure end where a %s was expected" % (offset, what))
        return Field(tag, type_, self.payload(tag, type_, offset, depth), offset)

    def fields(self, depth, nested):
        out = []
        last = -1
        while True:
            if self.at_end():
                if nested:
                    raise DecodeError("structure without its end at %d" % self.pos)
                return out
            save = self.pos
            tag, type_, offset = self.head()
            if type_ == END:
                if not nested:
                    raise DecodeError("offset %d: structure end outside a structure" % offset)
                if tag != 0:
                    self.lint.append("offset %d: structure end with tag %d" % (offset, tag))
                return out
            self.pos = save
            f = self.field(depth)
            if f.tag == last:
                self.lint.append("offset %d: tag %d twice" % (f.offset, f.tag))
            elif f.tag < last:
                self.lint.append("offset %d: tag %d after tag %d" % (f.offset, f.tag, last))
            last = max(last, f.tag)
            out.append(f)


def parse(data, lint=None):
    """The fields of a bare body; raises DecodeError. Lint notes go to the list given."""
    lint = [] if lint is None else lint
    return _Reader(data, lint).fields(0, nested=False)


def parse_structure_field(data, lint=None):
    """A body that is exactly one structure at tag 0 (0A ... 0B); returns its fields."""
    lint = [] if lint is None else lint
    r = _Reader(data, lint)
    tag, type_, offset = r.head()
    if tag != 0 or type_ != BEGIN:
        raise DecodeError("expected a structure at tag 0, found tag %d type %s" % (tag, TYPE_NAMES[type_]))
    out = r.fields(1, nested=True)
    if not r.at_end():
        raise DecodeError("%d bytes after the structure" % (len(r.data) - r.pos))
    return out


class Writer:
    """Writes fields; `data()` gives the bytes so far."""

    def __init__(self):
        self.out = bytearray()

    def data(self):
        return bytes(self.out)

    def head(self, tag, type_):
        if not 0 <= tag <= 255:
            raise ValueError("tag %d out of range" % tag)
        if tag < 15:
            self.out.append((tag << 4) | type_)
        else:
            self.out += bytes((0xF0 | type_, tag))

    def int(self, tag, v):
        t = smallest_int_type(v)
        self.head(tag, t)
        if t != ZERO:
            self.out += struct.pack({INT8: ">b", INT16: ">h", INT32: ">i", INT64: ">q"}[t], v)

    def double(self, tag, v):
        self.head(tag, DOUBLE)
        self.out += struct.pack(">d", v)

    def text(self, tag, s):
        b = s.encode("utf-8") if isinstance(s, str) else bytes(s)
        if len(b) < 256:
            self.head(tag, TEXT1)
            self.out.append(len(b))
        else:
            self.head(tag, TEXT4)
            self.out += struct.pack(">I", len(b))
        self.out += b

    def bytes(self, tag, b):
        self.head(tag, BYTES)
        self.out.append(0x00)
        self.int(0, len(b))
        self.out += b

    def begin(self, tag):
        self.head(tag, BEGIN)

    def end(self):
        self.out.append(0x0B)

    def list_head(self, tag, n):
        self.head(tag, LIST)
        self.int(0, n)

    def map_head(self, tag, n):
        self.head(tag, MAP)
        self.int(0, n)
