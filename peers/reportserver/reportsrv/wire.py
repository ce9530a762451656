"""The packet of the report service and the transforms of its payloads.

A packet is a 4-byte big-endian total length (those 4 bytes included) followed by the envelope's
ten fields (tags 1-10). The envelope's sBuffer holds the attribute map, a bare map at tag 0 from
attribute name to a one-entry map {type name: bytes}; a request carries {"detail":
{"wexo.RequestPkg": <RequestPkg as a structure at tag 0>}}, a response {"detail":
{"wexo.ResponsePkg": <ResponsePkg ...>}}.

Payload transforms: gzip (RFC 1952) for request packages and strategies, DES-CBC with PKCS#7 for
strategies, whose key and initialisation vector are both the 8 bytes of the strategy key. Single
DES is computed as three-key DES with three equal keys, which is the same cipher and is available
without the legacy provider.
"""

import datetime
import struct
import zlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, modes

try:  # newer releases keep the old ciphers apart
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES

from . import schema as S
from . import tagged as T

SERVANT = "WexoServer"
FUNCTION = "sync"
ATTRIBUTE = "detail"
REQUEST_TYPE = "wexo.RequestPkg"
RESPONSE_TYPE = "wexo.ResponsePkg"
DEFAULT_STRATEGY_KEY = "R[#M$N#]"
EPOCH_2001 = datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc)


class PacketError(ValueError):
    pass


def seconds_since_2001(now=None):
    now = now or datetime.datetime.now(datetime.timezone.utc)
    return int((now - EPOCH_2001).total_seconds())


def request_id_now():
    """Whole seconds since 2001 cut to a signed 32-bit number, as the envelope carries it."""
    v = seconds_since_2001() & 0xFFFFFFFF
    return v - (1 << 32) if v >= (1 << 31) else v


# -- packets -------------------------------------------------------------------------------------

def read_packet(data, lint=None):
    """The envelope (a dict) and its attribute map of a whole packet; raises PacketError."""
    lint = [] if lint is None else lint
    if len(data) < 4:
        raise PacketError("a packet of %d bytes has no length prefix" % len(data))
    size = struct.unpack(">I", data[:4])[0]
    if size != len(data):
        raise PacketError("length prefix %d, packet of %d bytes" % (size, len(data)))
    try:
        envelope = S.decode_body(S.ENVELOPE, data[4:], lint)
        attributes = S.decode_body(S.ATTRIBUTES, envelope["sBuffer"], lint)["uniAttributes"]
    except (T.DecodeError, S.SchemaError) as e:
        raise PacketError(str(e))
    return envelope, attributes


def attribute_structure(attributes, name, type_name, struct, lint=None):
    """The structure held under the attribute name with exactly the one type name."""
    entry = attributes.get(name)
    if entry is None:
        raise PacketError("no attribute %r (attributes: %s)" % (name, sorted(attributes)))
    if list(entry) != [type_name]:
        raise PacketError("attribute %r holds types %s, not [%r]" % (name, sorted(entry), type_name))
    try:
        return S.decode(struct, T.parse_structure_field(entry[type_name], lint), struct.name)
    except (T.DecodeError, S.SchemaError) as e:
        raise PacketError("%s: %s" % (type_name, e))


def write_packet(attribute_bytes, request_id=None, servant=SERVANT, function=FUNCTION, length_delta=0):
    """A packet around an attribute map's bytes; length_delta falsifies the prefix (for tests)."""
    body = S.encode(S.ENVELOPE, {
        "iVersion": 2, "cPacketType": 0, "iMessageType": 0,
        "iRequestId": request_id_now() if request_id is None else request_id,
        "sServantName": servant, "sFuncName": function, "sBuffer": attribute_bytes,
        "iTimeout": 0, "context": {}, "status": {},
    })
    return struct.pack(">I", len(body) + 4 + length_delta) + body


def structure_attribute(name, type_name, struct, values):
    """An attribute map of one structure at tag 0 under name and type."""
    w = T.Writer()
    S.encode_nested(w, 0, struct, values)
    return S.encode(S.ATTRIBUTES, {"uniAttributes": {name: {type_name: w.data()}}})


# -- payload transforms --------------------------------------------------------------------------

class InflateError(ValueError):
    pass


def gzip_compress(data):
    # Level 6 (zlib's default), window bits 31 (gzip), memory level 8, the default strategy.
    c = zlib.compressobj(6, zlib.DEFLATED, 31, 8, zlib.Z_DEFAULT_STRATEGY)
    return c.compress(data) + c.flush()


def gzip_inflate(data, limit):
    """The bytes of one gzip member, refused beyond limit bytes or with anything after it."""
    if data[:2] != b"\x1f\x8b":
        raise InflateError("no gzip magic (starts %s)" % data[:2].hex())
    d = zlib.decompressobj(31)
    try:
        out = d.decompress(data, limit + 1)
    except zlib.error as e:
        raise InflateError(str(e))
    if len(out) > limit:
        raise InflateError("inflates past %d bytes" % limit)
    if not d.eof:
        raise InflateError("the gzip stream is cut off")
    if d.unused_data:
        raise InflateError("%d bytes after the gzip stream" % len(d.unused_data))
    return out


def _des(key):
    k = key.encode("utf-8")[:8]
    if len(k) != 8:
        raise ValueError("the strategy key must have 8 bytes")
    return Cipher(TripleDES(k * 3), modes.CBC(k))


def des_encrypt(data, key=DEFAULT_STRATEGY_KEY):
    p = padding.PKCS7(64).padder()
    e = _des(key).encryptor()
    return e.update(p.update(data) + p.finalize()) + e.finalize()


def des_decrypt(data, key=DEFAULT_STRATEGY_KEY):
    d = _des(key).decryptor()
    u = padding.PKCS7(64).unpadder()
    plain = d.update(data) + d.finalize()
    return u.update(plain) + u.finalize()


def gzip_bomb(size):
    """A gzip member of a few kilobytes that inflates to size zero bytes."""
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    chunk = bytes(1 << 16)
    out = bytearray()
    left = size
    while left > 0:
        n = min(left, len(chunk))
        out += c.compress(chunk[:n])
        left -= n
    return bytes(out + c.flush())

