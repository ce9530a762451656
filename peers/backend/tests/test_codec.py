"""The tagged encoding and the named structures, against fixed bytes."""

import unittest

import support  # noqa: F401  (puts the package on the path)
from agbackend import schema as S
from agbackend import tagged as T

h = bytes.fromhex


class WriterTest(unittest.TestCase):
    def test_worked_example(self):
        body = {0: 1, 1: "abc", 2: 0, 3: [1, 2], 4: b"\xaa", 20: 300}
        self.assertEqual(T.encode(body), h("00 01 16 03 61 62 63 2C 39 00 02 00 01 00 02 4D 00 00 01 AA F1 14 01 2C"))

    def test_integers_take_the_smallest_type(self):
        cases = [(0, "0c"), (127, "007f"), (128, "010080"), (-128, "0080"), (-129, "01ff7f"),
                 (32767, "017fff"), (32768, "0200008000"), (2147483647, "027fffffff"),
                 (2147483648, "030000000080000000"), (5000000000, "03000000012a05f200"),
                 (-2147483649, "03ffffffff7fffffff")]
        for value, wire in cases:
            with self.subTest(value=value):
                self.assertEqual(T.encode({0: value}), h(wire))
                self.assertEqual(T.decode(h(wire)).fields[0].value, value)

    def test_heads_of_high_tags_and_long_strings(self):
        self.assertEqual(T.encode({14: 1}), h("e001"))
        self.assertEqual(T.encode({15: 1}), h("f00f01"))
        self.assertEqual(T.encode({255: 0}), h("fcff"))
        self.assertEqual(T.encode({0: "x" * 255})[:2], h("06ff"))
        self.assertEqual(T.encode({0: "x" * 256})[:5], h("0700000100"))
        self.assertEqual(T.encode({0: b""}), h("0d000c"))
        self.assertEqual(T.encode({0: []}), h("090c"))
        self.assertEqual(T.encode({0: {}}), h("0a0b"))
        self.assertEqual(T.encode({0: T.Map([("a", "b")])}), h("08 00 01 06 01 61 16 01 62"))


class ReaderTest(unittest.TestCase):
    def test_round_trip_of_every_type(self):
        body = {0: -5, 1: "é", 2: b"\x00\x01", 3: [{0: 1}, {0: 2}], 4: T.Map([("k", "v")]), 5: {1: {2: "deep"}},
                6: T.Float(1.5), 7: T.Double(-2.25), 16: ["a", "b"], 200: 1 << 40}
        s = T.decode(T.encode(body))
        self.assertEqual(s.tags(), [0, 1, 2, 3, 4, 5, 6, 7, 16, 200])
        self.assertEqual(s.field(1).value, "é")
        self.assertEqual(s.field(2).value, b"\x00\x01")
        self.assertEqual([e.field(0).value for e in s.field(3).value], [1, 2])
        self.assertEqual(list(s.field(4).value), [("k", "v")])
        self.assertEqual(s.field(5).value.field(1).value.field(2).value, "deep")
        self.assertEqual((s.field(6).value, s.field(7).value), (1.5, -2.25))
        self.assertEqual(s.field(16).value, ["a", "b"])
        self.assertEqual(s.field(200).value, 1 << 40)
        self.assertEqual(s.lint, [])

    def test_malformed_input_fails_cleanly(self):
        cases = {
            "cut inside an integer": "0200",
            "cut inside a string": "0605616263",
            "cut inside a byte array": "0d000005aabb",
            "byte array count beyond the data": "0d00027fff",
            "negative list count": "0900ff",
            "byte array element type not int8": "0d0100",
            "list element at tag 1": "09000110",
            "invalid type": "0f",
            "structure without end": "0a0001",
            "structure end outside a structure": "0b",
            "two-byte head cut": "f0",
            "map value at tag 0": "080001060161060162",
        }
        for name, wire in cases.items():
            with self.subTest(name):
                with self.assertRaises(T.DecodeError):
                    T.decode(h(wire))

    def test_nesting_is_bounded(self):
        deep = b"\x0a" * (T.MAX_DEPTH + 2) + b"\x0b" * (T.MAX_DEPTH + 2)
        with self.assertRaises(T.DecodeError):
            T.decode(deep)

    def test_what_a_faithful_writer_would_not_write_is_noted(self):
        cases = [("0100 05", "written as int16"), ("07 00000001 61", "long form"),
                 ("10 01 00 01", "tag 0 after tag 1"), ("0000", "written as int8"),
                 ("f0 01 05", "two-byte head")]
        for wire, finding in cases:
            with self.subTest(wire):
                lint = T.decode(h(wire)).lint
                self.assertTrue(any(finding in f for f in lint), lint)

    def test_invalid_utf8_string_is_kept_and_flagged(self):
        s = T.decode(h("0602ff61 1c"))
        self.assertFalse(s.field(0).value.valid)
        self.assertEqual(s.field(0).value.raw, b"\xffa")
        self.assertEqual(s.field(1).value, 0)


class LayoutTest(unittest.TestCase):
    """Structures whose bytes the client and the server must agree on exactly."""

    def test_key_block(self):
        wire = S.CSSecret.encode({"cipher": bytes(112), "productKey": "P" * 18, "version": 1})
        self.assertEqual(len(wire), 139)
        self.assertEqual(wire[:5], h("0C 1D 00 00 70"))
        self.assertEqual(wire[117:], h("26 12") + b"P" * 18 + h("30 01"))

    def test_fixed_small_bodies(self):
        cases = [
            ("empty object header", S.TessikHeader.encode(), "08 0C 18 0C 28 0C 36 00"),
            ("new IPv4 report", S.CSIPv4Report.encode(), "0C 16 00"),
            ("host list push", S.SCHIPList.encode({"hash": 7, "ips": ["10.0.0.1"]}, omit=("flag", "unused4", "extra")),
             "00 07 19 00 01 06 08 31 30 2E 30 2E 30 2E 31 2C"),
            ("host list acknowledgement", S.IPListAck.encode({"hash": 7}), "00 07"),
            ("default request head", S.CSPelagonHead.encode(), "00 14 16 00 2C 36 00 4C 5C 6C 76 00"),
            ("new IPv4 report answer", S.SCIpv4Report.encode(), "0C 16 00"),
        ]
        for name, wire, want in cases:
            with self.subTest(name):
                self.assertEqual(wire, h(want))

    def test_reply_fields_come_in_ascending_order_with_nothing_foreign(self):
        # The client's object reader does not skip: every field in order, each required one present.
        cases = [(S.AG_CreateQRCodeRsp, {"buffer": "AA=="}, [0, 1, 2]), (S.AG_CommonRsp, {}, [0, 1]),
                 (S.AG_FamilyPasswordExistsRsp, {"exists": 1}, [0, 1, 2]),
                 (S.AG_QueryUserLetterRsp, {"content": "hi"}, [0, 1, 2]), (S.SCIosRegist, {"guid": "G"}, [0]),
                 (S.SCReportProfile, {}, [0, 1]), (S.SCFeature, {}, [0]), (S.SCGetOpenidByTicket, {"vid": "V"}, [0, 1])]
        for msg, values, tags in cases:
            with self.subTest(msg.name):
                self.assertEqual(T.decode(msg.encode(values)).tags(), tags)


class SchemaTest(unittest.TestCase):
    def test_required_field_absent(self):
        with self.assertRaises(S.SchemaError):
            S.SCTessik.decode(h("1c"))
        with self.assertRaises(S.SchemaError):
            S.SCIosRegist.decode(b"")

    def test_absent_optional_fields_take_defaults_and_are_noted(self):
        d = S.CSPelagonHead.decode(h("00 15"))
        self.assertEqual((d["version"], d["seq"], d["sessionId"]), (21, 0, ""))
        self.assertIn("CSPelagonHead: sessionId (tag 1) is absent", d.lint)

    def test_wrong_types_are_refused_or_noted(self):
        with self.assertRaises(S.SchemaError):
            S.SCPelagonHead.decode(h("06 01 61"))          # string where an integer is due
        d = S.SCPelagonHead.decode(h("03 0000000000000001"))
        self.assertEqual(d["flags"], 1)
        self.assertTrue(any("i32 field written as int64" in f for f in d.lint))
        d = S.CSTessik.decode(h("39 00 02 00 01 00 02"))   # a byte array written as a list of int8
        self.assertEqual(d["body"], b"\x01\x02")

    def test_unknown_fields_are_skipped_and_noted(self):
        d = S.SCTessik.decode(h("0001 b6 01 78"))
        self.assertEqual(d["cmd"], 1)
        self.assertTrue(any("unexpected tag 11" in f for f in d.lint))

    def test_nested_and_listed_structures(self):
        body = S.CSPelagon.encode({"seq": 3, "pelagonfin": {"guid": "G"}, "items": [{"cmd": 3, "seq": 9}],
                                   "nonce": "n" * 16, "timestamp": 5000000000})
        d = S.CSPelagon.decode(body)
        self.assertEqual((d["seq"], d["pelagonfin"]["guid"], d["pelagonfin"]["netKind"]), (3, "G", 2))
        self.assertEqual([(i["cmd"], i["seq"]) for i in d["items"]], [(3, 9)])
        self.assertEqual(d["timestamp"], 5000000000)
        self.assertEqual(d.lint, [])


if __name__ == "__main__":
    unittest.main()
