"""Every command of the table: what the server does with it and the layout of its answer."""

import base64
import hashlib
import plistlib
import zlib

import support
from agbackend import schema as S
from agbackend import tagged as T

OBJECT_HEADER = S.TessikHeader.encode()


def tags_and_types(body):
    return [(f.tag, f.type) for f in T.decode(body).fields]


def png_size(data):
    """(width, height) of a PNG whose chunks all check out."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    i, size = 8, None
    while i < len(data):
        n = int.from_bytes(data[i:i + 4], "big")
        kind, chunk, crc = data[i + 4:i + 8], data[i + 8:i + 8 + n], data[i + 8 + n:i + 12 + n]
        assert zlib.crc32(kind + chunk) == int.from_bytes(crc, "big")
        if kind == b"IHDR":
            size = (int.from_bytes(chunk[:4], "big"), int.from_bytes(chunk[4:8], "big"))
        i += 12 + n
    return size


class CommandTest(support.ServerTest):
    def ask(self, c, cmd, msg, values, object_level=False):
        """The answer item to one command; object-level commands carry a command header."""
        reply = c.exchange([c.item(cmd, msg.encode(values), header=OBJECT_HEADER if object_level else b"")])
        self.assertEqual(reply.retcode, 0)
        answers = reply.answers()
        self.assertEqual(len(answers), 1, "command %d was not answered" % cmd)
        answer = answers[0]
        self.assertEqual((answer["cmd"], answer["access"], answer["business"]), (cmd + 10000, 0, 0))
        return answer

    def test_registration_and_update(self):
        c = self.client()
        answer = self.ask(c, 3, S.CSIosRegist, {"userInfo": {"guidVersion": 3, "firmware": "12.1.0"}})
        guid = S.SCIosRegist.decode(answer["body"])["guid"]
        self.assertEqual(tags_and_types(answer["body"]), [(0, T.STR1)])
        second = self.ask(self.client(), 3, S.CSIosRegist, {"userInfo": {"guidVersion": 3}})
        self.assertNotEqual(S.SCIosRegist.decode(second["body"])["guid"], guid)

        c.guid = guid
        answer = self.ask(c, 4, S.CSIosUpdateRegist, {"userInfo": {"guidVersion": 3, "firmware": "12.2.0"}})
        self.assertEqual(S.SCIosUpdateRegist.decode(answer["body"])["guid"], guid)
        dev = self.control.get("/state")["devices"][guid]
        self.assertEqual((dev["registrations"], dev["updates"], dev["record"]["firmware"]), (1, 1, "12.2.0"))

    def test_seeded_guids_are_handed_out_first(self):
        self.control.post("/seed", {"nextGuids": ["SEEDED-GUID"]})
        answer = self.ask(self.client(), 3, S.CSIosRegist, {})
        self.assertEqual(S.SCIosRegist.decode(answer["body"])["guid"], "SEEDED-GUID")

    def test_ipv4_report(self):
        c = self.registered_client(url=self.server.url("ipv4"))
        answer = self.ask(c, 993, S.CSIPv4Report, {}, object_level=True)
        self.assertEqual(tags_and_types(answer["body"]), [(0, T.ZERO), (1, T.STR1)])
        self.assertEqual(S.SCIpv4Report.decode(answer["body"])["clientIpv4"], "127.0.0.1")
        self.assertEqual(S.TessikRespHeader.decode(answer["header"])["status"], 200)
        report = self.control.get("/state")["ipv4_reports"][-1]
        self.assertEqual((report["listener"], report["guid"]), ("ipv4", c.guid))

    def test_profile_verify_key_chain(self):
        c = self.registered_client()
        item = S.KeyValueProfile.encode({"valueType": 1, "keyId": 10002, "intValue": 11})
        cases = [  # (lastKeyCode, currKeyCode, action, expected result)
            (0, 1, 0, 0),       # first full report
            (1, 2, 3, 0),       # a change, chained
            (7, 8, 3, -2),      # a broken chain: verify failure
            (8, 9, 0, 0),       # the retry with the codes the client stored
        ]
        for last, curr, action, result in cases:
            with self.subTest(last=last):
                answer = self.ask(c, 1053, S.CSReportProfile, {"version": 4, "lastKeyCode": last, "currKeyCode": curr,
                                                               "items": [item], "actionType": action})
                self.assertEqual(tags_and_types(answer["body"])[0][0], 0)
                self.assertEqual(S.SCReportProfile.decode(answer["body"])["result"], result)
        dev = self.control.get("/state")["devices"][c.guid]
        self.assertEqual((dev["verifyKey"], dev["profile"]["10002"]["intValue"]), (9, 11))
        last = self.journal(kind="item", cmd=1053)[-1]
        self.assertEqual(last["profile_items"][0]["keyId"], 10002)

    def test_features(self):
        c = self.registered_client()
        answer = self.ask(c, 3651, S.CSFeature, {"features": [{"featureId": 5, "date": 1700000000, "count": 2,
                                                                "stringEx": ["a"]}],
                                                  "other": {"productId": 135}})
        self.assertEqual(S.SCFeature.decode(answer["body"]), {"result": 0})
        self.assertEqual(self.control.get("/state")["devices"][c.guid]["features"][0]["stringEx"], ["a"])

    def test_vid_ticket_and_lookup(self):
        c = self.registered_client()
        payload = S.CSVIDBaseIOSStruct.encode({"sharedTicket": "", "privateTicket": ""})
        answer = self.ask(c, 5010, S.CSVIDBase, {"version": 2, "payload": payload})
        ticket = S.SCVIDBaseStruct.decode(S.SCVIDBase.decode(answer["body"])["payload"])["ticket"]
        answer = self.ask(c, 5011, S.CSGetOpenidByTicket, {"version": 2, "ticket": ticket})
        vid = S.SCGetOpenidByTicket.decode(answer["body"])
        self.assertEqual(vid["result"], 0)
        self.assertTrue(vid["vid"])
        answer = self.ask(c, 5011, S.CSGetOpenidByTicket, {"version": 2, "ticket": "unknown"})
        self.assertEqual(S.SCGetOpenidByTicket.decode(answer["body"]), {"result": 1, "vid": ""})

    def test_qr_images(self):
        c = self.registered_client()
        page = "page-bind/bind/index"
        req = {"guid": c.guid, "page": page, "width": 170, "autoColor": 1}
        answer = self.ask(c, 4840, S.AG_CreateQRCodeReq, req, object_level=True)
        self.assertEqual([t for t, _ in tags_and_types(answer["body"])], [0, 1, 2])
        rsp = S.AG_CreateQRCodeRsp.decode(answer["body"])
        self.assertEqual(rsp["retCode"], 0)
        drawn = base64.b64decode(rsp["buffer"])
        self.assertEqual(png_size(drawn), (116, 116))
        again = S.AG_CreateQRCodeRsp.decode(self.ask(c, 4840, S.AG_CreateQRCodeReq, req)["body"])["buffer"]
        self.assertEqual(again, rsp["buffer"])
        other = dict(req, page="pages/setting/unBind/unBind")
        self.assertNotEqual(S.AG_CreateQRCodeRsp.decode(self.ask(c, 4840, S.AG_CreateQRCodeReq, other)["body"])["buffer"],
                            rsp["buffer"])

        seeded = base64.b64encode(b"not really a png").decode()
        self.control.post("/seed", {"qr": [{"guid": c.guid, "page": page, "png": seeded}]})
        self.assertEqual(S.AG_CreateQRCodeRsp.decode(self.ask(c, 4840, S.AG_CreateQRCodeReq, req)["body"])["buffer"],
                         seeded)
        item = self.journal(kind="item", cmd=4840)[0]
        self.assertEqual((item["request"]["width"], item["request"]["autoColor"]), (170, 1))

        # An image seeded to come back in lines of 64 characters.
        drawn_text = base64.b64encode(drawn).decode()
        self.control.post("/seed", {"qr": [{"page": "wrapped", "png": drawn_text, "wrap": 64}]})
        wrapped = S.AG_CreateQRCodeRsp.decode(self.ask(c, 4840, S.AG_CreateQRCodeReq, dict(req, page="wrapped"))["body"])
        lines = wrapped["buffer"].split("\r\n")
        self.assertGreater(len(lines), 2)
        self.assertTrue(all(len(line) == 64 for line in lines[:-1]))
        self.assertEqual("".join(lines), drawn_text)

    def test_device_report(self):
        c = self.registered_client()
        info = {"guid": c.guid, "deviceName": "Mac", "deviceModel": "MacBookPro", "deviceType": 4, "os": "14.1.0",
                "memory": "16GB"}
        answer = self.ask(c, 4842, S.AG_DeviceInfoReq, {"deviceInfo": info}, object_level=True)
        self.assertEqual(tags_and_types(answer["body"]), [(0, T.ZERO), (1, T.STR1)])
        stored = self.control.get("/state")["devices"][c.guid]["deviceInfo"]
        self.assertEqual((stored["deviceType"], stored["memory"]), (4, "16GB"))

    def test_guardian_commands(self):
        c = self.registered_client()
        self.control.post("/seed", {"unions": [{"unionId": "U1", "password": "123456", "letter": "好好学习"},
                                               {"unionId": "U2", "letter": ""}],
                                    "bindings": [{"guid": c.guid, "unionId": "U1"}]})
        md5 = hashlib.md5(b"123456").hexdigest()

        def ask(cmd, msg, rsp, values):
            return rsp.decode(self.ask(c, cmd, msg, values, object_level=True)["body"])

        exists = lambda u: ask(4845, S.AG_ExistsPasswordReq, S.AG_FamilyPasswordExistsRsp, {"unionId": u})
        self.assertEqual(exists("U1"), {"retCode": 0, "msg": "", "exists": 1})
        self.assertEqual(exists("U2")["exists"], 0)
        self.assertEqual(exists("nobody")["retCode"], 1)

        letter = lambda u: ask(4850, S.AG_QueryUserLetterReq, S.AG_QueryUserLetterRsp, {"unionId": u, "userRoleType": 1})
        self.assertEqual(letter("U1"), {"retCode": 0, "msg": "", "content": "好好学习"})
        self.assertEqual(letter("nobody")["retCode"], 1)

        unbind = lambda u, pwd, guid=c.guid: ask(4843, S.AG_CheckPwdAndUnBindDeviceReq, S.AG_CommonRsp,
                                                 {"unionId": u, "pwd": pwd, "guid": guid})
        cases = [("unknown guardian", "nobody", md5, c.guid, 1), ("no password", "U2", md5, c.guid, 2),
                 ("wrong password", "U1", hashlib.md5(b"654321").hexdigest(), c.guid, 3),
                 ("not bound", "U1", md5, "OTHER", 4)]
        for name, u, pwd, guid, code in cases:
            with self.subTest(name):
                rsp = unbind(u, pwd, guid)
                self.assertEqual(rsp["retCode"], code)
                self.assertTrue(rsp["msg"])
        self.assertEqual(self.control.get("/state")["bindings"], {c.guid: "U1"})
        self.assertEqual(unbind("U1", md5.upper()), {"retCode": 0, "msg": ""})
        self.assertEqual(self.control.get("/state")["bindings"], {})
        self.assertEqual(unbind("U1", md5)["retCode"], 4)

    def test_binding_of_a_device(self):
        self.control.post("/seed", {"unions": [{"unionId": "U1", "nickName": "妈妈", "childName": "小明",
                                                "avatarURLString": "https://example.invalid/a.png"}],
                                    "bindings": [{"guid": "G1", "unionId": "U1"}]})
        bound = self.control.get("/binding?guid=G1")
        self.assertEqual(bound, {"guid": "G1", "bound": True, "unionId": "U1", "nickName": "妈妈", "childName": "小明",
                                 "avatarURLString": "https://example.invalid/a.png"})
        self.assertEqual(self.control.get("/binding?guid=G2"), {"guid": "G2", "bound": False, "unionId": ""})
        status, body = self.control._call("GET", "/binding?guid=G1&format=plist", raw=True)
        self.assertEqual(status, 200)
        self.assertEqual(plistlib.loads(body)["nickName"], "妈妈")
        self.assertEqual(self.control.get("/state")["unions"]["U1"]["childName"], "小明")
        self.control.post("/seed", {"bindings": [{"guid": "G1", "unionId": ""}]})
        self.assertFalse(self.control.get("/binding?guid=G1")["bound"])
        with self.assertRaises(support.ControlError) as refused:
            self.control.get("/binding")
        self.assertEqual(refused.exception.status, 400)

    def test_ip_list_pushes_acknowledgements_and_hashes(self):
        c = self.registered_client()
        pid = self.control.post("/push", {"hiplist": {"hash": 7, "ips": ["10.0.0.1"]}})["pushId"]
        self.control.post("/push", {"iplist": {"hash": -3, "cm": ["10.0.0.2"], "cu": [], "ct": ["10.0.0.3"]},
                                    "pushId": 77})
        reply = c.exchange([])
        self.assertEqual(reply.answers(), [])
        hip, ip = reply.pushes()
        self.assertEqual((hip["cmd"], hip["seq"], hip["push"]["pushId"]), (10155, 0, pid))
        self.assertEqual(hip["body"].hex(), "0007190001060831302e302e302e312c")
        self.assertEqual(S.SCIPList.decode(ip["body"])["ct"], ["10.0.0.3"])
        self.assertEqual(self.control.get("/state")["pushes"], [])

        reply = c.exchange([c.item(10155, push_id=pid), c.item(10150, push_id=77),
                            c.item(156, S.IPListAck.encode({"hash": 7})), c.item(151, S.IPListAck.encode({"hash": 5}))])
        self.assertEqual([(a["cmd"], a["body"]) for a in reply.answers()],
                         [(20155, b""), (20150, b""), (10156, b""), (10151, b"")])
        state = self.control.get("/state")
        self.assertEqual([(a["pushId"], a["cmd"]) for a in state["acks"]], [(pid, 10155), (77, 10150)])
        self.assertEqual([(a["cmd"], a["ok"]) for a in state["ip_acks"]], [(156, True), (151, False)])

    def test_ipv4_report_push(self):
        c = self.registered_client()
        self.control.post("/push", {"ipv4report": {"frequencyLimitSeconds": 300, "lastPushTime": 5000000000}})
        push = c.exchange([]).pushes()[0]
        self.assertEqual(push["cmd"], 10171)
        self.assertEqual(S.SCIPv4ReportPush.decode(push["body"]),
                         {"frequencyLimitSeconds": 300, "lastPushTime": 5000000000})

    def test_pushes_for_one_device_wait_for_it(self):
        a, b = self.registered_client(), self.registered_client()
        self.control.post("/push", {"cmd": 12345, "body": "0001", "guid": b.guid, "pushId": 5})
        self.assertEqual(a.exchange([]).pushes(), [])
        self.assertEqual([p["push"]["pushId"] for p in b.exchange([]).pushes()], [5])

    def test_unserved_and_undecodable_commands(self):
        c = self.registered_client()
        reply = c.exchange([c.item(777, b"\x00\x01"), c.item(3, b"\xff")])
        unknown, broken = reply.answers()
        self.assertEqual((unknown["cmd"], unknown["access"]), (10777, 1))
        self.assertEqual((broken["access"], broken["business"], broken["body"]), (0, 400, b""))
        self.assertIn("decode_error", self.journal(kind="item", cmd=3)[-1])


if __name__ == "__main__":
    import unittest
    unittest.main()
