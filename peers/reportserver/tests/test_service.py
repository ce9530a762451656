"""The server over HTTPS: its checks of requests, its scripted answers and its deduplication."""

import unittest

import support
from reportsrv import schema as S
from reportsrv import service as V
from reportsrv import wire as W


class FormEncoding(unittest.TestCase):
    def test_decoding(self):
        good = [("a+b%2Fc", "a b/c"), ("%E4%B8%AD", None), ("中文", "中文"), ("1.0_2-3*x", "1.0_2-3*x"), ("", "")]
        for raw, text in good:
            if text is None:
                with self.assertRaises(ValueError, msg=raw):  # a letter must travel unencoded
                    V.form_decode(raw)
            else:
                self.assertEqual(V.form_decode(raw), text, raw)
        for raw in ("a b", "a/b", "%2", "%ZZ", "%20", "%41", "%C3"):
            with self.assertRaises(ValueError, msg=raw):
                V.form_decode(raw)

    def test_encoding_round_trips(self):
        for text in ("12.5.0 (6.1.0-18-amd64)", "Test Machine,1", "中文 x/y", "a+b"):
            self.assertEqual(V.form_decode(V.form_encode(text)), text)


class Requests(support.ServerCase):
    def send(self, pkg, packet, headers=None, target=None):
        return self.server.post(packet, headers or support.headers_for(pkg), target)

    def test_sound_crash_request_is_decoded_whole(self):
        reports = [support.report(), support.report(type="102", attaches=None)]
        pkg, packet = support.crash_request(reports)
        status, headers, body = self.send(pkg, packet)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Fennic-Version"], "fennic/1.0")
        rec = self.server.wait_answered(1)
        self.assertEqual(rec["errors"], [])
        self.assertTrue(rec["valid"])
        self.assertEqual(rec["lint"], [])
        self.assertEqual(rec["cmd"], 631)
        self.assertEqual(rec["headers"]["os"], "12.5.0 (6.1.0-18-amd64)")
        self.assertEqual(rec["request"]["reserved"]["A21"], "Unknown")
        got = rec["package"]["list"]
        self.assertEqual([r["type"] for r in got], ["100", "102"])
        self.assertEqual(got[0]["attaches"][0]["data"]["text"], "Process: app\n")
        self.assertEqual(got[0]["libInfos"][0]["valueMap"], {"A39": "0x2000"})
        self.assertIsNone(got[1]["attaches"])
        self.assertEqual(rec["expuids"], [r["expuid"] for r in reports])
        _, attributes = W.read_packet(body)
        answer = W.attribute_structure(attributes, "detail", "wexo.ResponsePkg", S.RESPONSE_PKG)
        self.assertEqual((answer["result"], answer["cmd"]), (0, 631))

    def test_analytics_request(self):
        package = S.encode(S.USER_INFO_PACKAGE, {"type": 1, "proceName": "Aegiron", "deviceId": "DEV", "list": [
            {"startTime": 1700000000000, "startType": 1, "sessionId": "1700000000000", "coldStart": 1}],
            "valueMap": {"F02": "1"}})
        pkg = support.request_pkg(641, package)
        self.send(pkg, support.packet_for(pkg))
        rec = self.server.wait_answered(1)
        self.assertEqual(rec["errors"], [])
        self.assertEqual(rec["package"]["list"][0]["startType"], 1)
        self.assertEqual(rec["package"]["valueMap"], {"F02": "1"})

    def test_faulty_requests_are_named(self):
        pkg, packet = support.crash_request()
        aid = "/analytics/wexosync?aid="
        wrong_class = support.request_pkg(641, S.encode(S.EXCEPTION_UPLOAD_PACKAGE, {"list": [support.report()]}))
        not_gzip = dict(pkg, sBuffer=S.encode(S.EXCEPTION_UPLOAD_PACKAGE, {"list": []}))
        two_attrs = W.write_packet(S.encode(S.ATTRIBUTES, {"uniAttributes": {
            "detail": {"wexo.RequestPkg": b"\x0a\x0b"}, "extra": {"string": b"\x06\x00"}}}))
        bad_servant = W.write_packet(W.structure_attribute("detail", "wexo.RequestPkg", S.REQUEST_PKG, pkg),
                                     servant="Other")
        cases = [
            ("path", dict(target="/other?aid=" + "0" * 8), "path"),
            ("lower-case aid", dict(target=aid + "3f2504e0-4f89-41d3-9a0c-0305e82c3301"), "aid"),
            ("second query", dict(target=aid + "3F2504E0-4F89-41D3-9A0C-0305E82C3301&x=1"), "query"),
            ("header missing", dict(headers={k: v for k, v in support.headers_for(pkg).items() if k != "model"}),
             "header model missing"),
            ("tls header", dict(headers=support.headers_for(pkg, tls="0")), "header tls"),
            ("blank not encoded", dict(headers=dict(support.headers_for(pkg), os="12.5.0 x")), "not form-encoded"),
            ("header disagrees", dict(headers=support.headers_for(pkg, appVer="9")), "disagrees"),
            ("length prefix", dict(packet=support.packet_for(pkg, length_delta=1)), "length prefix"),
            ("servant", dict(packet=bad_servant), "sServantName"),
            ("attributes", dict(packet=two_attrs), "attributes"),
            ("sBuffer not gzip", dict(pkg=not_gzip, packet=support.packet_for(not_gzip)), "gzip magic"),
            ("package of another command", dict(pkg=wrong_class, packet=support.packet_for(wrong_class)),
             "UserInfoPackage"),
            ("reserved entry", dict(pkg=dict(pkg, reserved={"A21": "x"}),
                                    packet=support.packet_for(dict(pkg, reserved={"A21": "x"}))), "A56 missing"),
        ]
        for n, (name, over, fragment) in enumerate(cases, 1):
            p = over.get("pkg", pkg)
            self.send(p, over.get("packet", packet), over.get("headers", support.headers_for(p)), over.get("target"))
            rec = self.server.wait_answered(n)
            self.assertFalse(rec["valid"], name)
            self.assertTrue(any(fragment in e for e in rec["errors"]), "%s: %s" % (name, rec["errors"]))

    def test_reports_are_deduplicated_by_expuid(self):
        first = support.report()
        pkg, packet = support.crash_request([first])
        self.send(pkg, packet)
        pkg2, packet2 = support.crash_request([first, support.report()])
        self.send(pkg2, packet2)
        self.assertEqual(self.server.wait_answered(1)["duplicates"], [])
        self.assertEqual(self.server.wait_answered(2)["duplicates"], [first["expuid"]])
        self.assertEqual(self.server.control(cmd="state")["duplicates"],
                         [{"expuid": first["expuid"], "first": 1, "again": 2}])


class Answers(support.ServerCase):
    def answer(self, entry):
        self.server.control(cmd="script", entries=[entry])
        pkg, packet = support.crash_request()
        return self.server.post(packet, support.headers_for(pkg))

    def response(self, body):
        _, attributes = W.read_packet(body)
        return W.attribute_structure(attributes, "detail", "wexo.ResponsePkg", S.RESPONSE_PKG)

    def test_each_scripted_answer(self):
        cases = [
            ("accept", 200, "fennic/1.0", lambda b: self.response(b)["result"] == 0),
            ({"answer": "accept", "gatewayIp": "1.2.3.4", "oskel": "K", "status": "fine"}, 200, "fennic/1.0",
             lambda b: [self.response(b)[k] for k in ("gatewayIp", "oskel", "status")] == ["1.2.3.4", "K", "fine"]),
            ("refuse", 200, "fennic/1.0", lambda b: self.response(b)["result"] == 1),
            ("no-ident", 200, None, lambda b: self.response(b)["result"] == 0),
            ("wrong-ident", 200, "Fennic/1.0", lambda b: self.response(b)["result"] == 0),
            ("status-500", 500, "fennic/1.0", lambda b: self.response(b)["result"] == 0),
            ("short-body", 200, "fennic/1.0", lambda b: len(b) == 3),
            ("bad-packet", 200, "fennic/1.0", lambda b: int.from_bytes(b[:4], "big") == len(b) + 1),
            ("accept-nstat", 200, "fennic/1.0", lambda b: b == b""),
            ("delay:0.2", 200, "fennic/1.0", lambda b: self.response(b)["result"] == 0),
            ({"answer": "delay", "seconds": 0, "then": "refuse"}, 200, "fennic/1.0",
             lambda b: self.response(b)["result"] == 1),
        ]
        for entry, status, ident, body_ok in cases:
            got = self.answer(entry)
            self.assertIsNotNone(got, entry)
            s, headers, body = got
            self.assertEqual(s, status, entry)
            self.assertEqual(headers.get("Fennic-Version"), ident, entry)
            self.assertEqual(int(headers["Content-Length"]), len(body), entry)
            self.assertTrue(body_ok(body), entry)
        nstat = self.server.wait_answered(9)
        self.assertEqual(nstat["answer"]["headers"]["nstat"], "7")

    def test_drop_closes_without_an_answer_also_when_the_client_sends_again(self):
        self.server.control(cmd="script", entries=["drop", "refuse"])
        pkg, packet = support.crash_request()
        target = "/analytics/wexosync?aid=" + "3F2504E0-4F89-41D3-9A0C-0305E82C3301"
        for _ in range(2):  # the second send is the client's retry on a new connection
            self.assertIsNone(self.server.post(packet, support.headers_for(pkg), target))
        self.assertEqual(self.server.wait_answered(1)["answer"]["state"], "dropped")
        self.assertEqual(self.server.wait_answered(2)["answer"]["entry"], {"answer": "drop", "retryOf": 1})
        s, _, body = self.server.post(packet, support.headers_for(pkg))  # another upload takes the next entry
        self.assertEqual(self.response(body)["result"], 1)

    def test_strategy_forms(self):
        def decoded(payload):
            return S.decode_body(S.WEXO_STRATEGY, W.gzip_inflate(W.des_decrypt(payload), 1 << 20))

        entry = {"answer": "strategy", "enable": 0, "strategylastUpdateTime": 1700000000999,
                 "eventRecordCount": 3, "eventTimeInterval": 30, "httpsUrl": "http://not-tls"}
        r = self.response(self.answer(entry)[2])
        self.assertEqual((r["cmd"], r["result"]), (510, 0))
        st = decoded(r["sBuffer"])
        self.assertEqual((st["enable"], st["strategylastUpdateTime"], st["eventRecordCount"],
                          st["eventTimeInterval"], st["httpsUrl"]), (0, 1700000000999, 3, 30, "http://not-tls"))
        self.assertEqual(self.server.wait_answered(1)["answer"]["strategy"]["enable"], 0)

        plain = self.response(self.answer({"answer": "strategy", "payload": "gzip-only"})[2])["sBuffer"]
        self.assertEqual(plain[:2], b"\x1f\x8b")
        raw = self.response(self.answer({"answer": "strategy", "payload": "des-only", "enable": 0})[2])["sBuffer"]
        self.assertEqual(S.decode_body(S.WEXO_STRATEGY, W.des_decrypt(raw))["enable"], 0)
        bomb = self.response(self.answer({"answer": "strategy", "payload": "bomb"})[2])["sBuffer"]
        with self.assertRaises(W.InflateError):
            W.gzip_inflate(W.des_decrypt(bomb), 1 << 20)
        self.assertEqual(len(W.gzip_inflate(W.des_decrypt(bomb), 4 << 20)), 2 << 20)

    def test_script_is_used_in_order_then_the_default(self):
        self.server.control(cmd="script", entries=["refuse", "accept-nstat"], default="short-body")
        pkg, packet = support.crash_request()
        conn = self.server.connection()  # one kept-alive connection carries all three
        got = [self.server.post(packet, support.headers_for(pkg), conn=conn) for _ in range(3)]
        conn.close()
        self.assertEqual(self.response(got[0][2])["result"], 1)
        self.assertEqual(got[1][2], b"")
        self.assertEqual(len(got[2][2]), 3)

    def test_bad_script_entries_are_refused(self):
        for entry in ("nonsense", "delay:x", "delay:1000", "accept:1", {"answer": 3}):
            self.assertFalse(self.server.control(cmd="script", entries=[entry])["ok"], entry)


class Lifetime(support.ServerCase):
    args = ("--max-requests", "1")

    def test_stops_after_the_requests_it_was_given(self):
        pkg, packet = support.crash_request()
        self.assertEqual(self.server.post(packet, support.headers_for(pkg))[0], 200)
        self.assertEqual(self.server.proc.wait(support.DEADLINE), 0)


if __name__ == "__main__":
    unittest.main()
