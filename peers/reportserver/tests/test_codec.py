"""The server's reader and writer against byte vectors worked out by hand from the wire rules."""

import unittest

import support  # noqa: F401
from reportsrv import schema as S
from reportsrv import tagged as T
from reportsrv import wire as W

h = bytes.fromhex


class WriterVectors(unittest.TestCase):
    def test_integers_take_the_smallest_type(self):
        cases = [(0, "0c"), (127, "007f"), (128, "010080"), (-128, "0080"),
                 (-129, "01ff7f"), (32767, "017fff"), (32768, "0200008000"), (2147483647, "027fffffff"),
                 (2147483648, "030000000080000000")]
        for v, want in cases:
            w = T.Writer()
            w.int(0, v)
            self.assertEqual(w.data().hex(), want, v)
            self.assertEqual(T.parse(w.data())[0].value, v)

    def test_worked_body(self):
        w = T.Writer()
        w.int(0, 1)
        w.text(1, "abc")
        w.int(2, 0)
        w.list_head(3, 2)
        w.int(0, 1)
        w.int(0, 2)
        w.bytes(4, b"\xaa")
        w.int(20, 300)
        self.assertEqual(w.data(), h("0001 1603616263 2c 39000200010002 4d000001aa f114012c"))

    def test_texts_switch_form_at_256_bytes(self):
        for n, head in [(255, "06ff"), (256, "0700000100")]:
            w = T.Writer()
            w.text(0, "x" * n)
            self.assertTrue(w.data().hex().startswith(head), n)

    def test_structures_of_the_service(self):
        cases = [
            (S.ATTACHMENT, {"type": 11, "fileName": "crash.log", "data": b"abc"},
             h("000b 1609") + b"crash.log" + h("2d000003616263")),
            (S.EXCEPTION_UPLOAD_PACKAGE, {"list": []}, h("090c")),
        ]
        for struct, values, want in cases:
            self.assertEqual(S.encode(struct, values), want, struct.name)
            self.assertEqual({k: v for k, v in S.decode_body(struct, want).items() if v is not None}, values)
        idfv = S.encode(S.REQUEST_PKG, {"platformId": 4, "prodId": "a", "bundleId": "", "version": "",
                                        "sdkVer": "", "cmd": 631, "sBuffer": b"", "idfv": ""})
        self.assertEqual(idfv[-3:], h("f61700"))
        cold = S.encode(S.EXCEPTION_UPLOAD, {"type": "100", "crashTime": 1, "expName": "x", "coldStart": 1})
        self.assertEqual(cold[-3:], h("f01401"))

    def test_packet_layout(self):
        attrs = W.structure_attribute("detail", "wexo.RequestPkg", S.WEXO_SECURITY, {"encKey": "", "encPubKey": ""})
        self.assertEqual(attrs, h("080001 0606") + b"detail" + h("18 0001 060f") + b"wexo.RequestPkg" +
                         h("1d0000 06 0a 0600 1600 0b"))
        p = W.write_packet(attrs, request_id=0)
        self.assertEqual(int.from_bytes(p[:4], "big"), len(p))
        self.assertEqual(p[4:8], h("10022c3c"))
        self.assertEqual(p[8:9], h("4c"))
        self.assertEqual(p[-4:], h("980ca80c"))


class ReaderBounds(unittest.TestCase):
    def test_malformed_bodies_are_refused(self):
        cases = {
            "cut inside a text": h("0605616263"),
            "cut inside an int32": h("020000"),
            "list count past the end": h("0900 7f 0c"),
            "negative list count": h("0900ff"),
            "byte list with a bad element head": h("0d 01 0001 aa"),
            "byte list longer than the data": h("0d 00 0005 aa"),
            "structure without its end": h("0a 0001"),
            "structure end at the top": h("0b"),
            "unknown type": h("0e"),
            "map count at tag 1": h("08 1001"),
            "nesting past the limit": h("0a" * 60) + h("0b" * 60),
        }
        for name, data in cases.items():
            with self.assertRaises(T.DecodeError, msg=name):
                T.parse(data)

    def test_lint_notes_what_a_faithful_writer_avoids(self):
        cases = {
            "wide integer": h("010001"),
            "long text form": h("0700000001") + b"a",
            "tags out of order": h("1001 0001"),
            "tag twice": h("0001 0002"),
            "short tag in a two-byte head": h("f00101"),
        }
        for name, data in cases.items():
            lint = []
            T.parse(data, lint)
            self.assertTrue(lint, name)
        lint = []
        T.parse(h("0001 1603616263 2c"), lint)
        self.assertEqual(lint, [])

    def test_schema_refusals(self):
        cases = {
            "missing required": (S.ATTACHMENT, h("000b")),
            "unknown tag": (S.ATTACHMENT, h("000b 1600 f06401")),
            "text where integer": (S.ATTACHMENT, h("0600 1600")),
            "int8 out of range": (S.ATTACHMENT, h("010100 1600")),
            "text not UTF-8": (S.ATTACHMENT, h("000b 1602c328")),
            "flag of 2": (S.WEXO_STRATEGY, h("0002 1001 2001")),
            "map key twice": (S.RESPONSE_PKG, h("0c 1c 78 0002 0601 61 1600 0601 61 1600")),
        }
        for name, (struct, data) in cases.items():
            with self.assertRaises(S.SchemaError, msg=name):
                S.decode_body(struct, data)

    def test_absent_optionals_keep_none(self):
        got = S.decode_body(S.WEXO_STRATEGY, h("0001 1001 2001"))
        self.assertEqual((got["enable"], got["url"], got["eventRecordCount"]), (1, None, None))


class Packets(unittest.TestCase):
    def test_round_trip_and_length_prefix(self):
        attrs = W.structure_attribute("detail", "wexo.ResponsePkg", S.RESPONSE_PKG, {"result": 0, "cmd": 510})
        p = W.write_packet(attrs)
        envelope, attributes = W.read_packet(p)
        self.assertEqual(envelope["sServantName"], "WexoServer")
        pkg = W.attribute_structure(attributes, "detail", "wexo.ResponsePkg", S.RESPONSE_PKG)
        self.assertEqual((pkg["result"], pkg["cmd"]), (0, 510))
        for bad in (W.write_packet(attrs, length_delta=1), p[:-1], p + b"\x00", p[:3]):
            with self.assertRaises(W.PacketError):
                W.read_packet(bad)

    def test_attribute_must_hold_exactly_the_type(self):
        inner = T.Writer()
        S.encode_nested(inner, 0, S.WEXO_SECURITY, {"encKey": "", "encPubKey": ""})
        two = S.encode(S.ATTRIBUTES, {"uniAttributes": {"detail": {"a": inner.data(), "b": inner.data()}}})
        other = S.encode(S.ATTRIBUTES, {"uniAttributes": {"detail": {"wexo.Other": inner.data()}}})
        trailing = S.encode(S.ATTRIBUTES, {"uniAttributes": {"detail": {"wexo.RequestPkg": inner.data() + b"\x0c"}}})
        for attrs in (two, other, trailing):
            _, a = W.read_packet(W.write_packet(attrs))
            with self.assertRaises(W.PacketError):
                W.attribute_structure(a, "detail", "wexo.RequestPkg", S.WEXO_SECURITY)


if __name__ == "__main__":
    unittest.main()
