"""Named structures on top of the tagged encoding: one table of fields per message.

A `Message` lists its fields as (tag, name, kind, default, required). Kinds:
    "i8", "i16", "i32", "i64"   integers (the reader accepts any narrower wire type)
    "str"                        string
    "bytes"                      byte array
    "map"                        map of string to string
    Message                      nested structure
    ("list", kind)               list

`Message.decode(data)` turns bytes (or an already decoded `tagged.Struct`) into a dict by field
name and reports what a faithful writer would not have produced in `Decoded.lint`. It fails with
`SchemaError` when a required field is absent or a field has a type its kind cannot take.
`Message.encode(values)` writes every field in ascending tag order, each with its value or its
default; names listed in `omit` are left out.
"""

from . import tagged

_INT_LIMITS = {"i8": (tagged.INT8, 8), "i16": (tagged.INT16, 16), "i32": (tagged.INT32, 32), "i64": (tagged.INT64, 64)}
_INT_TYPES = (tagged.ZERO, tagged.INT8, tagged.INT16, tagged.INT32, tagged.INT64)


class SchemaError(ValueError):
    pass


class Decoded(dict):
    """The fields of a decoded message by name; `lint` holds the style findings."""

    def __init__(self, *args, lint=None, **kw):
        super().__init__(*args, **kw)
        self.lint = lint if lint is not None else []


class Message:
    def __init__(self, name, fields):
        self.name = name
        self.fields = sorted(fields, key=lambda f: f[0])
        self.by_name = {f[1]: f for f in self.fields}
        if len(self.by_name) != len(self.fields) or len({f[0] for f in self.fields}) != len(self.fields):
            raise ValueError("duplicate field in " + name)

    def __repr__(self):
        return "Message(%s)" % self.name

    def defaults(self):
        return {name: _default(kind, default) for _, name, kind, default, _ in self.fields}

    # Encoding ---------------------------------------------------------------------------------

    def wire(self, values=None, omit=()):
        values = values or {}
        unknown = set(values) - set(self.by_name)
        if unknown:
            raise KeyError("%s has no field %s" % (self.name, ", ".join(sorted(unknown))))
        out = {}
        for tag, name, kind, default, _ in self.fields:
            if name in omit:
                continue
            v = values.get(name)
            out[tag] = _to_wire(kind, _default(kind, default) if v is None else v)
        return out

    def encode(self, values=None, omit=()):
        return tagged.encode(self.wire(values, omit))

    # Decoding ---------------------------------------------------------------------------------

    def decode(self, data):
        s = data if isinstance(data, tagged.Struct) else _decode_bare(data)
        lint = s.lint
        out = Decoded(lint=lint)
        known = {f[0] for f in self.fields}
        for f in s.fields:
            if f.tag not in known:
                lint.append("%s: unexpected tag %d (%s)" % (self.name, f.tag, tagged.TYPE_NAMES[f.type]))
        for tag, name, kind, default, required in self.fields:
            f = s.field(tag)
            if f is None:
                if required:
                    raise SchemaError("%s: required field %s (tag %d) is absent" % (self.name, name, tag))
                lint.append("%s: %s (tag %d) is absent" % (self.name, name, tag))
                out[name] = _default(kind, default)
                continue
            out[name] = _from_wire(kind, f.type, f.value, "%s.%s" % (self.name, name), lint)
        return out


def _decode_bare(data):
    try:
        return tagged.decode(data)
    except tagged.DecodeError as e:
        raise SchemaError(str(e)) from None


def _default(kind, default):
    if default is not None:
        return default
    if isinstance(kind, str):
        return {"str": "", "bytes": b"", "map": {}}.get(kind, 0)
    if isinstance(kind, Message):
        return {}
    return []


def _to_wire(kind, v):
    if isinstance(kind, Message):
        return kind.wire(v)
    if isinstance(kind, tuple):
        return [_to_wire(kind[1], e) for e in v]
    if kind == "map":
        return tagged.Map(sorted(v.items()) if isinstance(v, dict) else v)
    if kind == "bytes":
        return bytes(v)
    if kind == "str":
        return v
    return int(v)


def _from_wire(kind, type_, value, where, lint):
    if isinstance(kind, Message):
        if type_ != tagged.STRUCT_BEGIN:
            raise SchemaError("%s: expected a structure, got %s" % (where, tagged.TYPE_NAMES[type_]))
        return kind.decode(value)
    if isinstance(kind, tuple):
        if type_ != tagged.LIST:
            raise SchemaError("%s: expected a list, got %s" % (where, tagged.TYPE_NAMES[type_]))
        return [_from_wire(kind[1], t, e, where + "[]", lint) for t, e in zip(value.types, value)]
    if kind == "str":
        if type_ not in (tagged.STR1, tagged.STR4):
            raise SchemaError("%s: expected a string, got %s" % (where, tagged.TYPE_NAMES[type_]))
        if not value.valid:
            lint.append("%s: string is not UTF-8" % where)
        return str(value)
    if kind == "bytes":
        if type_ == tagged.BYTES:
            return bytes(value)
        if type_ == tagged.LIST and all(isinstance(e, int) and -128 <= e <= 127 for e in value):
            lint.append("%s: byte array written as a list" % where)
            return bytes(e & 0xFF for e in value)
        raise SchemaError("%s: expected a byte array, got %s" % (where, tagged.TYPE_NAMES[type_]))
    if kind == "map":
        if type_ != tagged.MAP:
            raise SchemaError("%s: expected a map, got %s" % (where, tagged.TYPE_NAMES[type_]))
        out = {}
        for k, v in value:
            if not isinstance(k, str) or not isinstance(v, str):
                raise SchemaError("%s: map entries must be strings" % where)
            out[str(k)] = str(v)
        return out
    widest, bits = _INT_LIMITS[kind]
    if type_ not in _INT_TYPES:
        raise SchemaError("%s: expected an integer, got %s" % (where, tagged.TYPE_NAMES[type_]))
    if type_ != tagged.ZERO and type_ > widest:
        lint.append("%s: %s field written as %s" % (where, kind, tagged.TYPE_NAMES[type_]))
    return value


def M(name, *fields):
    return Message(name, [f if len(f) == 5 else (f + (None, False))[:5] for f in fields])


def R(tag, name, kind, default=None):
    """A required field."""
    return (tag, name, kind, default, True)


# The envelope --------------------------------------------------------------------------------

ClientPush = M("ClientPush", (0, "pushId", "i64"))
ServerPush = M("ServerPush", (0, "pushId", "i64"), (1, "text", "str"))
TessikHeader = M("TessikHeader", (0, "headers", "map"), (1, "cookies", "map"), (2, "queries", "map"),
                 (3, "cmdName", "str"))
TessikRespHeader = M("TessikRespHeader", (0, "headers", "map"), (1, "status", "i32"))
CSTessik = M("CSTessik", (0, "cmd", "i32"), (1, "seq", "i32"), (2, "fixed2", "i32"), (3, "body", "bytes"),
             (4, "push", ClientPush), (5, "header", "bytes"), (6, "dataType", "i32"), (7, "extra", "map"))
SCTessik = M("SCTessik", R(0, "cmd", "i32"), (1, "unused1", "i32"), (2, "seq", "i32"), (3, "access", "i32"),
             (4, "business", "i32"), (5, "body", "bytes"), (6, "push", ServerPush), (7, "header", "bytes"),
             (8, "dataType", "i32"), (9, "unused9", "str"), (10, "extra", "map"))
VidTicket = M("VidTicket", (0, "kind", "i32"), (1, "ticket", "str"))
Pelagonfin = M("Pelagonfin", (0, "netKind", "i32", 2), (1, "fixed1", "i32"), (2, "guid", "str"),
               (3, "fixed3", "str"), (4, "sessionId", "str"), (5, "buildNumber", "i32"), (6, "netSubtype", "i32"),
               (7, "accountId", "i64"), (8, "fixed8", "i32"), (9, "fixed9", "str"), (10, "vidTicket", VidTicket))
CSPelagonHead = M("CSPelagonHead", (0, "version", "i32", 20), (1, "sessionId", "str"), (2, "fixed2", "i32"),
                  (3, "fixed3", "str"), (4, "fixed4", "i32"), (5, "seq", "i32"), (6, "fixed6", "i32"),
                  (7, "signature", "str"))
CSPelagon = M("CSPelagon", (0, "seq", "i32"), (1, "fixed1", "i32"), (2, "pelagonfin", Pelagonfin),
              (3, "items", ("list", CSTessik)), (4, "nonce", "str"), (5, "token", "str"), (6, "timestamp", "i64"))
CSPelagonSkin = M("CSPelagonSkin", (0, "head", CSPelagonHead), (1, "secret", "bytes"), (2, "body", "bytes"))
CSSecret = M("CSSecret", (0, "fixed0", "i32"), (1, "cipher", "bytes"), (2, "productKey", "str"),
             (3, "version", "i32"))
SCSecret = M("SCSecret", (0, "sessionId", "str"), (1, "validity", "i32"))
SCPelagonHead = M("SCPelagonHead", (0, "flags", "i32"), (1, "retCode", "i32"), (2, "unused2", "i32"),
                  (3, "seq", "i32"))
SCPelagon = M("SCPelagon", (0, "unused0", "i32"), (1, "unused1", "i32"), (2, "items", ("list", SCTessik)),
              (3, "token", "str"))
SCPelagonSkin = M("SCPelagonSkin", (0, "head", SCPelagonHead), (1, "secret", "bytes"), (2, "body", "bytes"))

# Device registration and VID ----------------------------------------------------------------

ProductVersion = M("ProductVersion", (1, "major", "i32"), (2, "minor", "i32"), (3, "patch", "i32"))
IosUserInfo = M("IosUserInfo", (0, "guidVersion", "i32"), (1, "phoneType", "i32"), (2, "subPlatform", "i32"),
                (3, "product", "i32"), (4, "uuid", "str"), (5, "identifierForVendor", "str"),
                (6, "advertisingIdentifier", "str"), (7, "mac", "str"), (8, "version", ProductVersion),
                (9, "deviceModel", "str"), (10, "firmware", "str"), (11, "breakFlag", "i16"),
                (12, "channel", "str"), (13, "lc", "str"), (14, "token", "str"), (15, "udid", "str"),
                (16, "userId", "str"), (17, "operator1", "str"), (18, "operator2", "str"))
CSIosRegist = M("CSIosRegist", (0, "userInfo", IosUserInfo))
CSIosUpdateRegist = M("CSIosUpdateRegist", (0, "userInfo", IosUserInfo))
SCIosRegist = M("SCIosRegist", R(0, "guid", "str"))
SCIosUpdateRegist = M("SCIosUpdateRegist", R(0, "guid", "str"))
CSVIDBaseIOSStruct = M("CSVIDBaseIOSStruct", (0, "regist", CSIosRegist), (1, "sharedTicket", "str"),
                       (2, "privateTicket", "str"))
CSVIDBase = M("CSVIDBase", (0, "version", "i32"), (1, "payload", "bytes"))
SCVIDBaseStruct = M("SCVIDBaseStruct", R(0, "ticket", "str"))
SCVIDBase = M("SCVIDBase", R(0, "result", "i32"), R(1, "payload", "bytes"))
CSGetOpenidByTicket = M("CSGetOpenidByTicket", (0, "version", "i32"), (1, "ticket", "str"))
SCGetOpenidByTicket = M("SCGetOpenidByTicket", R(0, "result", "i32"), R(1, "vid", "str"))

# Endpoints ------------------------------------------------------------------------------------

CSIPv4Report = M("CSIPv4Report", (0, "connRule", "i32"), (1, "ext", "str"))
SCIpv4Report = M("SCIpv4Report", (0, "retCode", "i64"), (1, "clientIpv4", "str"))
SCIPv4ReportPush = M("SCIPv4ReportPush", (0, "frequencyLimitSeconds", "i32"), (1, "lastPushTime", "i64"))
SCHIPList = M("SCHIPList", R(0, "hash", "i32"), R(1, "ips", ("list", "str")), R(2, "unused2", "i32"),
              (3, "flag", "i8"), (4, "unused4", "i32"), (5, "extra", "map"))
SCIPList = M("SCIPList", R(0, "hash", "i32"), R(1, "unused1", "i32"), R(2, "cm", ("list", "str")),
             R(3, "cu", ("list", "str")), R(4, "ct", ("list", "str")))
IPListAck = M("IPListAck", (0, "hash", "i32"))

# Profile and features -----------------------------------------------------------------------

KeyValueProfile = M("KeyValueProfile", (0, "valueType", "i32"), (1, "keyId", "i32"), (2, "intValue", "i32"),
                    (3, "longValue", "i64"), (4, "stringValue", "str"), (5, "dataValue", "bytes"),
                    (6, "boolValue", "i8"), (7, "shortValue", "i16"))
CSReportProfile = M("CSReportProfile", (0, "version", "i32"), (1, "lastKeyCode", "i32"),
                    (2, "currKeyCode", "i32"), (3, "items", ("list", "bytes")), (4, "actionType", "i32"),
                    (5, "flag", "i8"), (6, "reportType", "i32"), (7, "fixed7", "i32"))
SCReportProfile = M("SCReportProfile", (0, "msg", "str"), (1, "result", "i32"))
FeatureInfo = M("FeatureInfo", (0, "featureId", "i32"), (1, "date", "i32"), (2, "count", "i32"),
                (3, "intEx", ("list", "i32")), (4, "stringEx", ("list", "str")), (5, "fixed5", "i32"),
                (6, "fixed6", "i32"))
OtherInfo = M("OtherInfo", (0, "productId", "i32"), (1, "lc", "str"), (2, "buildNumber", "i32"),
              (3, "lcAgain", "str"), (4, "buildVersion", "str"))
CSFeature = M("CSFeature", (0, "features", ("list", FeatureInfo)), (1, "other", OtherInfo))
SCFeature = M("SCFeature", R(0, "result", "i32"))

# Parental control -----------------------------------------------------------------------------

AG_CreateQRCodeReq = M("AG_CreateQRCodeReq", R(0, "guid", "str"), R(1, "page", "str"), (2, "width", "i32", 430),
                       (3, "autoColor", "i8"), (4, "lineColorR", "i32"), (5, "lineColorG", "i32"),
                       (6, "lineColorB", "i32"), (7, "isHyaline", "i8"))
AG_CreateQRCodeRsp = M("AG_CreateQRCodeRsp", R(0, "retCode", "i32"), (1, "msg", "str"), R(2, "buffer", "str"))
AG_DeviceInfo = M("AG_DeviceInfo", R(0, "guid", "str"), (1, "deviceName", "str"), (2, "deviceModel", "str"),
                  (3, "deviceNote", "str"), (4, "deviceType", "i32"), (5, "relationType", "i32"),
                  (6, "userName", "str"), (7, "bindStatus", "i32"), (8, "bindTs", "i64"),
                  (9, "teenModeStatus", "i32"), (10, "adminUnionId", "str"), (11, "os", "str"),
                  (12, "memory", "str"), (13, "hardDisk", "str"), (14, "cpu", "str"), (15, "serialNo", "str"))
AG_DeviceInfoReq = M("AG_DeviceInfoReq", R(1, "deviceInfo", AG_DeviceInfo))
AG_CommonRsp = M("AG_CommonRsp", R(0, "retCode", "i32"), (1, "msg", "str"))
AG_CheckPwdAndUnBindDeviceReq = M("AG_CheckPwdAndUnBindDeviceReq", R(0, "unionId", "str"), R(1, "pwd", "str"),
                                  R(2, "guid", "str"))
AG_ExistsPasswordReq = M("AG_ExistsPasswordReq", R(0, "unionId", "str"))
AG_FamilyPasswordExistsRsp = M("AG_FamilyPasswordExistsRsp", R(0, "retCode", "i32"), (1, "msg", "str"),
                               R(2, "exists", "i32"))
AG_QueryUserLetterReq = M("AG_QueryUserLetterReq", R(0, "unionId", "str"), R(1, "userRoleType", "i32"))
AG_QueryUserLetterRsp = M("AG_QueryUserLetterRsp", R(0, "retCode", "i32"), (1, "msg", "str"),
                          R(2, "content", "str"))
