"""The structures of the report service and their reading and writing by field table.

A structure is a list of (tag, required, name, kind). Kinds:
    "int8", "int16", "int32", "int64"   integers of that declared width (read from any integer
                                        type, but the value must fit the width)
    "flag"                              an 8-bit integer that is 0 or 1
    "text"                              UTF-8 text
    "bytes"                             a byte list
    ("map", K, V), ("list", K)          containers of the kinds K and V
    a Struct                            a nested structure

`decode(struct, fields)` turns parsed fields (tagged.parse) into a dict {name: value} with every
field of the table (None when an optional field is absent); a field of an unknown tag, a required
field that is missing, a value of the wrong type, a text that is not UTF-8 or an integer that does
not fit its width raise SchemaError, whose text names the path of the field.

`encode(struct, values)` writes a dict as a bare body (missing names: optional fields left out,
required ones refused), `encode_nested` as a structure at a tag.
"""

from . import tagged as T


class SchemaError(ValueError):
    pass


class Struct:
    def __init__(self, name, fields):
        self.name = name
        self.fields = fields
        tags = [f[0] for f in fields]
        assert tags == sorted(set(tags)), name

    def __repr__(self):
        return "Struct(%s)" % self.name


_WIDTH = {"int8": 8, "int16": 16, "int32": 32, "int64": 64, "flag": 8}


def _decode_value(kind, f, path):
    if isinstance(kind, Struct):
        if f.type != T.BEGIN:
            raise SchemaError("%s: %s where a structure was expected" % (path, T.TYPE_NAMES[f.type]))
        return decode(kind, f.value, path)
    if kind in _WIDTH:
        if f.type not in T.INTEGER_TYPES:
            raise SchemaError("%s: %s where an integer was expected" % (path, T.TYPE_NAMES[f.type]))
        bits = _WIDTH[kind]
        if not -(1 << (bits - 1)) <= f.value < (1 << (bits - 1)):
            raise SchemaError("%s: %d does not fit %s" % (path, f.value, kind))
        if kind == "flag" and f.value not in (0, 1):
            raise SchemaError("%s: flag %d is neither 0 nor 1" % (path, f.value))
        return f.value
    if kind == "text":
        if f.type not in (T.TEXT1, T.TEXT4):
            raise SchemaError("%s: %s where a text was expected" % (path, T.TYPE_NAMES[f.type]))
        try:
            return f.value.decode("utf-8")
        except UnicodeDecodeError as e:
            raise SchemaError("%s: text is not UTF-8 (%s)" % (path, e))
    if kind == "bytes":
        if f.type != T.BYTES:
            raise SchemaError("%s: %s where a byte list was expected" % (path, T.TYPE_NAMES[f.type]))
        return f.value
    if kind[0] == "list":
        if f.type != T.LIST:
            raise SchemaError("%s: %s where a list was expected" % (path, T.TYPE_NAMES[f.type]))
        return [_decode_value(kind[1], e, "%s[%d]" % (path, i)) for i, e in enumerate(f.value)]
    if kind[0] == "map":
        if f.type != T.MAP:
            raise SchemaError("%s: %s where a map was expected" % (path, T.TYPE_NAMES[f.type]))
        out = {}
        for i, (k, v) in enumerate(f.value):
            key = _decode_value(kind[1], k, "%s.key[%d]" % (path, i))
            if key in out:
                raise SchemaError("%s: key %r twice" % (path, key))
            out[key] = _decode_value(kind[2], v, "%s[%r]" % (path, key))
        return out
    raise AssertionError(kind)


def decode(struct, fields, path=None):
    path = path or struct.name
    by_tag = {}
    for f in fields:
        if f.tag in by_tag:
            raise SchemaError("%s: tag %d twice" % (path, f.tag))
        by_tag[f.tag] = f
    known = {t for t, _, _, _ in struct.fields}
    unknown = sorted(set(by_tag) - known)
    if unknown:
        raise SchemaError("%s: unknown field tag %s" % (path, ", ".join(map(str, unknown))))
    out = {}
    for tag, required, name, kind in struct.fields:
        f = by_tag.get(tag)
        if f is None:
            if required:
                raise SchemaError("%s: required field %d (%s) missing" % (path, tag, name))
            out[name] = None
            continue
        out[name] = _decode_value(kind, f, "%s.%s" % (path, name))
    return out


def decode_body(struct, data, lint=None):
    """A bare body of the structure: parse and decode; raises DecodeError or SchemaError."""
    return decode(struct, T.parse(data, lint))


def _encode_value(w, tag, kind, v):
    if isinstance(kind, Struct):
        encode_nested(w, tag, kind, v)
    elif kind in _WIDTH:
        w.int(tag, int(v))
    elif kind == "text":
        w.text(tag, v)
    elif kind == "bytes":
        w.bytes(tag, bytes(v))
    elif kind[0] == "list":
        w.list_head(tag, len(v))
        for e in v:
            _encode_value(w, 0, kind[1], e)
    elif kind[0] == "map":
        w.map_head(tag, len(v))
        for k, e in v.items():
            _encode_value(w, 0, kind[1], k)
            _encode_value(w, 1, kind[2], e)
    else:
        raise AssertionError(kind)


def encode_fields(w, struct, values):
    names = {n for _, _, n, _ in struct.fields}
    extra = set(values) - names
    if extra:
        raise SchemaError("%s has no field %s" % (struct.name, ", ".join(sorted(extra))))
    for tag, required, name, kind in struct.fields:
        v = values.get(name)
        if v is None:
            if required:
                raise SchemaError("%s: required field %s has no value" % (struct.name, name))
            continue
        _encode_value(w, tag, kind, v)


def encode(struct, values):
    w = T.Writer()
    encode_fields(w, struct, values)
    return w.data()


def encode_nested(w, tag, struct, values):
    w.begin(tag)
    encode_fields(w, struct, values)
    w.end()


TEXT_MAP = ("map", "text", "text")

REQUEST_PKG = Struct("RequestPkg", [
    (0, True, "platformId", "int32"),
    (1, True, "prodId", "text"),
    (2, True, "bundleId", "text"),
    (3, True, "version", "text"),
    (4, False, "channel", "text"),
    (5, True, "sdkVer", "text"),
    (6, True, "cmd", "int32"),
    (7, True, "sBuffer", "bytes"),
    (8, False, "model", "text"),
    (9, False, "osVer", "text"),
    (10, False, "reserved", TEXT_MAP),
    (11, False, "sessionId", "text"),
    (12, False, "strategylastUpdateTime", "int64"),
    (13, False, "sdkId", "text"),
    (14, False, "deviceId", "text"),
    (15, False, "apn", "text"),
    (16, False, "uploadTime", "int64"),
    (17, False, "imei", "text"),
    (18, False, "oskel", "text"),
    (19, False, "imsi", "text"),
    (20, False, "mac", "text"),
    (21, False, "androidId", "text"),
    (22, False, "networkType", "text"),
    (23, False, "idfv", "text"),
])

RESPONSE_PKG = Struct("ResponsePkg", [
    (0, True, "result", "int8"),
    (1, True, "cmd", "int32"),
    (2, False, "sBuffer", "bytes"),
    (3, False, "gatewayIp", "text"),
    (4, False, "serverTime", "int64"),
    (5, False, "status", "text"),
    (6, False, "oskel", "text"),
    (7, False, "valueMap", TEXT_MAP),
])

WEXO_SECURITY = Struct("WexoSecurity", [
    (0, True, "encKey", "text"),
    (1, True, "encPubKey", "text"),
])

WEXO_STRATEGY = Struct("WexoStrategy", [
    (0, True, "enable", "flag"),
    (1, True, "enableUserInfo", "flag"),
    (2, True, "enableQuery", "flag"),
    (3, False, "url", "text"),
    (4, False, "expUrl", "text"),
    (5, False, "security", WEXO_SECURITY),
    (6, False, "valueMap", TEXT_MAP),
    (7, False, "strategylastUpdateTime", "int64"),
    (8, False, "httpsUrl", "text"),
    (9, False, "httpsExpUrl", "text"),
    (10, False, "eventRecordCount", "int32"),
    (11, False, "eventTimeInterval", "int32"),
])

APP_SESSION = Struct("AppSession", [
    (0, True, "sessionId", "text"),
    (1, False, "events", ("list", "text")),
])

APP_INFO = Struct("AppInfo", [
    (0, True, "name", "text"),
    (1, False, "arch", "text"),
    (2, False, "UUID", "text"),
    (3, False, "baseAddr", "text"),
    (4, False, "ver", "text"),
    (5, False, "valueMap", TEXT_MAP),
])

ATTACHMENT = Struct("Attachment", [
    (0, True, "type", "int8"),
    (1, True, "fileName", "text"),
    (2, False, "data", "bytes"),
])

EXCEPTION_UPLOAD = Struct("ExceptionUpload", [
    (0, True, "type", "text"),
    (1, True, "crashTime", "int64"),
    (2, True, "expName", "text"),
    (3, False, "expMessage", "text"),
    (4, False, "expAddr", "text"),
    (5, False, "crashThread", "text"),
    (6, False, "callStack", "text"),
    (7, False, "allStacks", TEXT_MAP),
    (8, False, "expuid", "text"),
    (9, False, "session", APP_SESSION),
    (10, False, "crashCount", "int32"),
    (11, False, "userid", "text"),
    (12, False, "deviceId", "text"),
    (13, False, "appInfo", APP_INFO),
    (14, False, "libInfos", ("list", APP_INFO)),
    (15, False, "plugins", ("list", APP_INFO)),
    (16, False, "attaches", ("list", ATTACHMENT)),
    (17, False, "valueMap", TEXT_MAP),
    (18, False, "userMap", TEXT_MAP),
    (19, False, "gatewayIp", "text"),
    (20, False, "coldStart", "flag"),
])

EXCEPTION_UPLOAD_PACKAGE = Struct("ExceptionUploadPackage", [
    (0, True, "list", ("list", EXCEPTION_UPLOAD)),
])

SUMMARY_INFO = Struct("SummaryInfo", [
    (0, True, "startTime", "int64"),
    (1, True, "startType", "int8"),
    (2, False, "userId", "text"),
    (3, False, "proceName", "text"),
    (4, False, "sessionId", "text"),
    (5, False, "valueMap", TEXT_MAP),
    (6, False, "gatewayIp", "text"),
    (7, False, "coldStart", "flag"),
])

USER_INFO_PACKAGE = Struct("UserInfoPackage", [
    (0, True, "type", "int8"),
    (1, False, "proceName", "text"),
    (2, False, "deviceId", "text"),
    (3, False, "list", ("list", SUMMARY_INFO)),
    (4, False, "valueMap", TEXT_MAP),
])

# The envelope: ten required fields from tag 1.
ENVELOPE = Struct("Envelope", [
    (1, True, "iVersion", "int16"),
    (2, True, "cPacketType", "int16"),
    (3, True, "iMessageType", "int32"),
    (4, True, "iRequestId", "int32"),
    (5, True, "sServantName", "text"),
    (6, True, "sFuncName", "text"),
    (7, True, "sBuffer", "bytes"),
    (8, True, "iTimeout", "int32"),
    (9, True, "context", TEXT_MAP),
    (10, True, "status", TEXT_MAP),
])

# The attribute map: name -> {type name -> bytes}, a bare field at tag 0.
ATTRIBUTES = Struct("Attributes", [
    (0, True, "uniAttributes", ("map", "text", ("map", "text", "bytes"))),
])

# The package each command carries.
PACKAGES = {631: EXCEPTION_UPLOAD_PACKAGE, 641: USER_INFO_PACKAGE}
