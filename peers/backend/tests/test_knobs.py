"""Each fault knob does what it says, and only where it is told to."""

import http.client
import socket
import urllib.parse

import support
from agbackend import envelope as E
from agbackend import schema as S
from agbackend import tagged as T

REGISTER = S.CSIosRegist.encode({"userInfo": {"guidVersion": 3}})
EXISTS = S.AG_ExistsPasswordReq.encode({"unionId": "U1"})
LETTER = S.AG_QueryUserLetterReq.encode({"unionId": "U1", "userRoleType": 1})


class ItemKnobTest(support.ServerTest):
    def setUp(self):
        super().setUp()
        self.control.post("/seed", {"unions": [{"unionId": "U1", "password": "123456", "letter": "hi"}]})

    def test_access_72_on_first_send_then_answered(self):
        self.control.knob(knob="access", cmd=3, code=72, times=1)
        c = self.client()
        first = c.command(3, REGISTER)[1]
        self.assertEqual((first["access"], first["body"]), (72, b""))
        second = c.command(3, REGISTER)[1]
        self.assertEqual(second["access"], 0)
        items = self.journal(kind="item", cmd=3)
        self.assertNotIn("assigned", items[0])
        self.assertIn("assigned", items[1])
        self.assertEqual(self.control.get("/knobs"), [])

    def test_codes_and_missing_answers(self):
        cases = [({"knob": "access", "code": 72}, {"access": 72, "business": 0}),
                 ({"knob": "access", "code": 13}, {"access": 13, "business": 0}),
                 ({"knob": "business", "code": 5}, {"access": 0, "business": 5}),
                 ({"knob": "unanswered"}, None)]
        for knob, want in cases:
            with self.subTest(knob):
                self.control.post("/knobs/clear")
                self.control.post("/knob", dict(knob, cmd=4845))
                c = self.client()
                for _ in range(2):  # without "times" it holds for every send
                    reply = c.exchange([c.item(4845, EXISTS), c.item(4850, LETTER)])
                    by_cmd = {a["cmd"]: a for a in reply.answers()}
                    self.assertEqual(by_cmd[14850]["access"], 0)
                    got = by_cmd.get(14845)
                    self.assertEqual(got and {"access": got["access"], "business": got["business"]}, want)
        self.assertIsNone(self.journal(kind="item", cmd=4845)[-1]["reply"])

    def test_answer_bodies_and_fields(self):
        cases = [({"knob": "item_body", "body": "empty"}, b""),
                 ({"knob": "item_body", "body": "broken"}, None),
                 ({"knob": "item_body", "body": "0c1600"}, bytes.fromhex("0c1600")),
                 ({"knob": "reply", "fields": {"exists": 2}}, S.AG_FamilyPasswordExistsRsp.encode({"exists": 2})),
                 ({"knob": "reply", "fields": {"retCode": 5, "msg": "later"}},
                  S.AG_FamilyPasswordExistsRsp.encode({"retCode": 5, "msg": "later", "exists": 1})),
                 ({"knob": "reply", "fields": {"noSuchField": 1}}, S.AG_FamilyPasswordExistsRsp.encode({"exists": 1}))]
        for knob, want in cases:
            with self.subTest(knob):
                self.control.post("/knob", dict(knob, cmd=4845, times=1))
                answer = self.client().command(4845, EXISTS)[1]
                self.assertEqual(answer["access"], 0)
                if want is None:
                    with self.assertRaises(T.DecodeError):
                        T.decode(answer["body"])
                else:
                    self.assertEqual(answer["body"], want)
                item = self.journal(kind="item", cmd=4845)[-1]
                self.assertEqual(item["modified"][0]["knob"], knob["knob"])
                self.assertEqual("knob_error" in item, "noSuchField" in knob.get("fields", {}))

    def test_matching_by_command_listener_skip_and_times(self):
        self.control.post("/knob", [{"knob": "access", "code": 72, "listener": "ipv4"},
                                    {"knob": "business", "code": 9, "cmd": 4850, "skip": 1, "times": 2}])
        c = self.client()
        ipv4 = self.client(url=self.server.url("ipv4"))
        self.assertEqual(ipv4.command(4845, EXISTS)[1]["access"], 72)
        self.assertEqual(c.command(4845, EXISTS)[1]["access"], 0)
        self.assertEqual([c.command(4850, LETTER)[1]["business"] for _ in range(4)], [0, 9, 9, 0])
        self.assertEqual([k["knob"] for k in self.control.get("/knobs")], ["access"])

    def test_knobs_are_checked_when_set(self):
        bad = [{"knob": "nothing"}, {"knob": "access"}, {"knob": "access", "code": "72"},
               {"knob": "flags", "value": 4}, {"knob": "envelope", "mode": "odd"},
               {"knob": "item_body", "body": "zz"}, {"knob": "access", "code": 72, "times": 0},
               {"knob": "drop", "colour": "red"}, {"knob": "access", "code": True}]
        for knob in bad:
            with self.subTest(knob):
                with self.assertRaises(support.ControlError) as e:
                    self.control.post("/knob", knob)
                self.assertEqual(e.exception.status, 400)
        self.assertEqual(self.control.get("/knobs"), [])


class EnvelopeKnobTest(support.ServerTest):
    def test_return_code_2_on_first_send(self):
        self.control.knob(knob="retcode", code=2, cmd=3, times=1)
        c = self.client()
        reply, _ = c.command(3, REGISTER)
        self.assertEqual((reply.retcode, reply.body, reply.secret), (2, None, None))
        self.assertEqual(c.session_id, "")
        reply, answer = c.command(3, REGISTER)
        self.assertEqual((reply.retcode, answer["access"]), (0, 0))
        self.assertEqual([i["skipped"] for i in self.journal(kind="item", cmd=3)[:1]], ["retcode"])

    def test_other_return_code_still_grants_the_session(self):
        self.control.knob(knob="retcode", code=9, times=1)
        c = self.client()
        reply, _ = c.command(3, REGISTER)
        self.assertEqual((reply.retcode, reply.body), (9, None))
        self.assertTrue(reply.secret["sessionId"])

    def test_bodies_that_do_not_open(self):
        c = self.client()
        cases = {"empty": b"", "broken": None}
        for mode, want in cases.items():
            with self.subTest(mode):
                self.control.knob(knob="envelope", mode=mode, times=1)
                status, raw = c.post(c.build([c.item(3, REGISTER)]))
                self.assertEqual(status, 200)
                if want is None:
                    with self.assertRaises(S.SchemaError):
                        S.SCPelagonSkin.decode(raw)
                else:
                    self.assertEqual(raw, want)

    def test_no_items_and_undecodable_secret(self):
        c = self.client()
        self.control.knob(knob="envelope", mode="noitems", times=1)
        reply = c.exchange([c.item(3, REGISTER)])
        self.assertEqual((reply.retcode, reply.items), (0, []))
        self.assertTrue(reply.body["token"])

        self.control.knob(knob="envelope", mode="badsecret", times=1)
        d = self.client()
        status, raw = d.post(d.build([d.item(3, REGISTER)]))
        skin = S.SCPelagonSkin.decode(raw)
        with self.assertRaises(S.SchemaError):
            S.SCSecret.decode(skin["secret"])
        body = S.SCPelagon.decode(E.open_body(d.key, skin["body"]))
        self.assertEqual(body["items"][0]["cmd"], 10003)

    def test_response_flags(self):
        c = self.client()
        for flags in range(4):
            with self.subTest(flags=flags):
                self.control.knob(knob="flags", value=flags, times=1)
                status, raw = c.post(c.build([c.item(3, REGISTER)]))
                skin = S.SCPelagonSkin.decode(raw)
                self.assertEqual(skin["head"]["flags"], flags)
                if flags == 3:
                    S.SCPelagon.decode(skin["body"])
                reply = E.parse_response(c.key, raw)[2]
                self.assertEqual(reply["items"][0]["cmd"], 10003)

    def test_http_status_and_dropped_connection(self):
        c = self.client()
        for status in (500, 404):
            with self.subTest(status):
                self.control.knob(knob="http", status=status, times=1)
                self.assertEqual(c.post(c.build([c.item(3, REGISTER)])), (status, b""))
        self.control.knob(knob="drop", times=1)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            c.post(c.build([c.item(3, REGISTER)]))
        self.assertIsNone(self.journal(kind="response")[-1]["http"])
        self.assertEqual(c.command(3, REGISTER)[0].retcode, 0)

    def test_long_delay_outlasts_the_client(self):
        self.control.knob(knob="delay", seconds=60, times=1)
        slow = self.client()
        u = urllib.parse.urlsplit(slow.url)
        conn = http.client.HTTPSConnection(u.hostname, u.port, context=slow.tls, timeout=support.DEADLINE)
        conn.request("POST", "/", body=slow.build([slow.item(3, REGISTER)]))
        self.assertEqual(self.control.journal(since=self.mark, wait=support.DEADLINE, kind="response")[0]["delay"], 60)
        conn.sock.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            conn.getresponse()
        conn.close()
        # The delayed answer holds up nothing else.
        self.assertEqual(self.client().command(3, REGISTER)[0].retcode, 0)

    def test_stopped_listener(self):
        c = self.client()
        port = urllib.parse.urlsplit(self.server.url("main")).port
        self.control.post("/listener", {"name": "main", "running": False})
        with self.assertRaises(ConnectionRefusedError):
            c.post(c.build([c.item(3, REGISTER)]))
        info = self.control.post("/listener", {"name": "main", "running": True})
        self.assertEqual((info["main"]["port"], info["main"]["running"]), (port, True))
        self.assertEqual(c.command(3, REGISTER)[0].retcode, 0)


class PushKnobTest(support.ServerTest):
    def test_duplicate_and_odd_push_ids(self):
        c = self.client()
        self.control.post("/push", {"cmd": 10150, "body": "", "pushId": 77, "copies": 2})
        self.control.post("/push", {"cmd": 10155, "body": "", "pushId": 0})
        self.control.post("/push", {"cmd": 10155, "body": "", "pushId": -4})
        first = [p["push"]["pushId"] for p in c.exchange([]).pushes()]
        second = [p["push"]["pushId"] for p in c.exchange([]).pushes()]
        third = [p["push"]["pushId"] for p in c.exchange([]).pushes()]
        self.assertEqual((first, second, third), ([77, 0, -4], [77], []))
        self.assertEqual(len(self.journal(kind="push", push_id=77)), 2)


if __name__ == "__main__":
    import unittest
    unittest.main()
