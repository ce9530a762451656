"""The tagged binary encoding the client speaks, written from its wire rules alone.

A field is a head (tag and type) and a payload. Heads of tags below 15 are one byte,
(tag << 4) | type; other tags take two bytes, 0xF0 | type and the tag. Multi-byte numbers are
big-endian. A message on its own is the bare sequence of its fields.

Writing: `encode(fields)` takes a dict {tag: value} and writes the fields in ascending tag order.
Values map to wire types as follows:
    int (and bool)      integer, narrowed to the smallest type (0 is the zero type)
    str                 string (UTF-8; type 6 below 256 bytes, else type 7)
    bytes, bytearray    byte array (type 13)
    list                list, each element at tag 0
    dict                nested structure ({tag: value})
    Map                 map, entries in the given order (keys at tag 0, values at tag 1)
    Float, Double       IEEE-754 single or double
    Raw                 bytes written after a head of a given type (for broken fixtures)

Reading: `decode(data)` gives a `Struct`, an ordered list of `Field`s whose values are ints,
floats, `Text`, bytes, `ListValue`s, `MapValue`s of (key, value) pairs, and nested `Struct`s.
The reader is strict about bounds and lenient about style: anything a faithful writer would not
produce (a wider integer type than needed, a long string form for a short string, tags out of
order) is collected in `Struct.lint` instead of failing the decode.
"""

import struct as _struct

INT8, INT16, INT32, INT64, FLOAT, DOUBLE, STR1, STR4, MAP, LIST, STRUCT_BEGIN, STRUCT_END, ZERO, BYTES = range(14)

TYPE_NAMES = ("int8", "int16", "int32", "int64", "float", "double", "string1", "string4",
              "map", "list", "struct", "struct-end", "zero", "bytes")

MAX_DEPTH = 64


class DecodeError(ValueError):
    pass


class Map:
    """A map value for the writer: a list of (key, value) pairs kept in the order given."""

    def __init__(self, pairs=()):
        self.pairs = list(pairs.items()) if isinstance(pairs, dict) else list(pairs)


class Float:
    def __init__(self, value):
        self.value = value


class Double:
    def __init__(self, value):
        self.value = value


class Raw:
    """A head of the given type followed by the given bytes, unchecked."""

    def __init__(self, type_, payload):
        self.type = type_
        self.payload = bytes(payload)


def int_type(value):
    if value == 0:
        return ZERO
    if -0x80 <= value <= 0x7F:
        return INT8
    if -0x8000 <= value <= 0x7FFF:
        return INT16
    if -0x80000000 <= value <= 0x7FFFFFFF:
        return INT32
    if -0x8000000000000000 <= value <= 0x7FFFFFFFFFFFFFFF:
        return INT64
    raise ValueError("integer out of 64-bit range: %d" % value)


class Writer:
    def __init__(self):
        self.out = bytearray()

    def head(self, tag, type_):
        if not 0 <= tag <= 255:
            raise ValueError("tag out of range: %d" % tag)
        if tag < 15:
            self.out.append((tag << 4) | type_)
        else:
            self.out.append(0xF0 | type_)
            self.out.append(tag)

    def int(self, tag, value):
        value = int(value)
        t = int_type(value)
        self.head(tag, t)
        if t == INT8:
            self.out += _struct.pack(">b", value)
        elif t == INT16:
            self.out += _struct.pack(">h", value)
        elif t == INT32:
            self.out += _struct.pack(">i", value)
        elif t == INT64:
            self.out += _struct.pack(">q", value)

    def string(self, tag, value):
        raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
        if len(raw) < 256:
            self.head(tag, STR1)
            self.out.append(len(raw))
        else:
            self.head(tag, STR4)
            self.out += _struct.pack(">I", len(raw))
        self.out += raw

    def bytes(self, tag, value):
        self.head(tag, BYTES)
        self.head(0, INT8)
        self.int(0, len(value))
        self.out += value

    def value(self, tag, v):
        if isinstance(v, bool):
            self.int(tag, int(v))
        elif isinstance(v, int):
            self.int(tag, v)
        elif isinstance(v, str):
            self.string(tag, v)
        elif isinstance(v, (bytes, bytearray)):
            self.bytes(tag, bytes(v))
        elif isinstance(v, list):
            self.head(tag, LIST)
            self.int(0, len(v))
            for e in v:
                self.value(0, e)
        elif isinstance(v, Map):
            self.head(tag, MAP)
            self.int(0, len(v.pairs))
            for k, e in v.pairs:
                self.value(0, k)
                self.value(1, e)
        elif isinstance(v, dict):
            self.head(tag, STRUCT_BEGIN)
            self.fields(v)
            self.out.append(STRUCT_END)
        elif isinstance(v, Float):
            self.head(tag, FLOAT)
            self.out += _struct.pack(">f", v.value)
        elif isinstance(v, Double):
            self.head(tag, DOUBLE)
            self.out += _struct.pack(">d", v.value)
        elif isinstance(v, Raw):
            self.head(tag, v.type)
            self.out += v.payload
        else:
            raise TypeError("cannot encode %r" % (v,))

    def fields(self, fields):
        for tag in sorted(fields):
            v = fields[tag]
            if v is not None:
                self.value(tag, v)


def encode(fields):
    w = Writer()
    w.fields(fields)
    return bytes(w.out)


class Text(str):
    """A decoded string; `raw` keeps the bytes, `valid` tells whether they were UTF-8."""

    def __new__(cls, raw):
        try:
            s, valid = raw.decode("utf-8"), True
        except UnicodeDecodeError:
            s, valid = raw.decode("utf-8", "replace"), False
        obj = super().__new__(cls, s)
        obj.raw = raw
        obj.valid = valid
        return obj


class ListValue(list):
    """A decoded list; `types` holds the wire type of each element."""

    def __init__(self):
        super().__init__()
        self.types = []


class MapValue(list):
    """A decoded map: (key, value) pairs in wire order."""


class Field:
    __slots__ = ("tag", "type", "value")

    def __init__(self, tag, type_, value):
        self.tag = tag
        self.type = type_
        self.value = value

    def __repr__(self):
        return "Field(%d, %s, %r)" % (self.tag, TYPE_NAMES[self.type], self.value)


class Struct:
    """The fields of one structure, in wire order."""

    def __init__(self, fields=None, lint=None):
        self.fields = fields or []
        self.lint = lint if lint is not None else []

    def field(self, tag):
        for f in self.fields:
            if f.tag == tag:
                return f
        return None

    def has(self, tag):
        return self.field(tag) is not None

    def tags(self):
        return [f.tag for f in self.fields]

    def __repr__(self):
        return "Struct(%r)" % (self.fields,)


class Reader:
    def __init__(self, data, lint):
        self.data = bytes(data)
        self.pos = 0
        self.lint = lint

    def need(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise DecodeError("data ends inside a field at offset %d (need %d more bytes)" % (self.pos, n))

    def take(self, n):
        self.need(n)
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def at_end(self):
        return self.pos >= len(self.data)

    def peek_head(self):
        self.need(1)
        b = self.data[self.pos]
        type_ = b & 0x0F
        if (b >> 4) == 0x0F:
            self.need(2)
            return self.data[self.pos + 1], type_, 2
        return b >> 4, type_, 1

    def head(self):
        tag, type_, size = self.peek_head()
        if size == 2 and tag < 15:
            self.lint.append("two-byte head for tag %d at offset %d" % (tag, self.pos))
        self.pos += size
        if type_ > BYTES:
            raise DecodeError("invalid type %d at offset %d" % (type_, self.pos - size))
        return tag, type_

    def integer_payload(self, type_, where):
        if type_ == ZERO:
            return 0
        if type_ == INT8:
            v = _struct.unpack(">b", self.take(1))[0]
        elif type_ == INT16:
            v = _struct.unpack(">h", self.take(2))[0]
        elif type_ == INT32:
            v = _struct.unpack(">i", self.take(4))[0]
        elif type_ == INT64:
            v = _struct.unpack(">q", self.take(8))[0]
        else:
            raise DecodeError("%s: expected an integer, got %s" % (where, TYPE_NAMES[type_]))
        if int_type(v) != type_:
            self.lint.append("%s: %d written as %s" % (where, v, TYPE_NAMES[type_]))
        return v

    def count(self, where):
        tag, type_ = self.head()
        if tag != 0:
            raise DecodeError("%s: count at tag %d" % (where, tag))
        n = self.integer_payload(type_, where + " count")
        if n < 0 or n > len(self.data) - self.pos:
            raise DecodeError("%s: invalid count %d" % (where, n))
        return n

    def payload(self, tag, type_, depth):
        where = "tag %d" % tag
        if type_ in (ZERO, INT8, INT16, INT32, INT64):
            return self.integer_payload(type_, where)
        if type_ == FLOAT:
            return _struct.unpack(">f", self.take(4))[0]
        if type_ == DOUBLE:
            return _struct.unpack(">d", self.take(8))[0]
        if type_ == STR1:
            return Text(self.take(self.take(1)[0]))
        if type_ == STR4:
            n = _struct.unpack(">I", self.take(4))[0]
            if n < 256:
                self.lint.append("%s: %d-byte string in the long form" % (where, n))
            return Text(self.take(n))
        if type_ == BYTES:
            itag, itype = self.head()
            if itag != 0 or itype != INT8:
                raise DecodeError("%s: byte array element head is tag %d type %d" % (where, itag, itype))
            return self.take(self.count(where))
        if type_ == LIST:
            n = self.count(where)
            out = ListValue()
            for _ in range(n):
                etag, etype = self.head()
                if etag != 0:
                    raise DecodeError("%s: list element at tag %d" % (where, etag))
                out.append(self.payload(0, etype, depth))
                out.types.append(etype)
            return out
        if type_ == MAP:
            n = self.count(where)
            out = MapValue()
            for _ in range(n):
                ktag, ktype = self.head()
                k = self.payload(ktag, ktype, depth)
                vtag, vtype = self.head()
                v = self.payload(vtag, vtype, depth)
                if ktag != 0 or vtag != 1:
                    raise DecodeError("%s: map entry at tags %d/%d" % (where, ktag, vtag))
                out.append((k, v))
            return out
        if type_ == STRUCT_BEGIN:
            if depth >= MAX_DEPTH:
                raise DecodeError("structures nested too deep")
            return self.struct(depth + 1, nested=True)
        raise DecodeError("%s: unexpected %s" % (where, TYPE_NAMES[type_]))

    def struct(self, depth, nested):
        s = Struct(lint=self.lint)
        last = -1
        while True:
            if self.at_end():
                if nested:
                    raise DecodeError("data ends inside a structure")
                return s
            start = self.pos
            tag, type_ = self.head()
            if type_ == STRUCT_END:
                if not nested:
                    raise DecodeError("structure end outside a structure at offset %d" % start)
                if tag != 0:
                    self.lint.append("structure end with tag %d" % tag)
                return s
            if tag <= last:
                self.lint.append("tag %d after tag %d" % (tag, last))
            last = tag
            s.fields.append(Field(tag, type_, self.payload(tag, type_, depth)))


def decode(data):
    """Decodes a bare field list; raises DecodeError on anything that breaks the wire rules."""
    lint = []
    return Reader(data, lint).struct(0, nested=False)
