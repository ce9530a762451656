"""The journal records what came in and what went out; the control interface's own errors."""

import json
import threading

import support
from agbackend import schema as S
from agbackend import tagged as T

REGISTER = S.CSIosRegist.encode({"userInfo": {"guidVersion": 3}})


class JournalTest(support.ServerTest):
    def test_every_envelope_item_push_and_response_is_recorded(self):
        c = self.registered_client()
        self.control.post("/push", {"cmd": 10171, "body": "", "pushId": 41})
        header = S.TessikHeader.encode({"cmdName": "demo", "headers": {"a": "b"}})
        reply = c.exchange([c.item(4845, S.AG_ExistsPasswordReq.encode({"unionId": "U9"}), header=header, data_type=1),
                            c.item(10150, push_id=33)])
        self.assertEqual(len(reply.pushes()), 1)

        entries = self.journal()
        kinds = [e["kind"] for e in entries]
        self.assertEqual(kinds, ["envelope", "item", "response", "envelope", "item", "item", "push", "response"])
        self.assertEqual([e["n"] for e in entries], list(range(entries[0]["n"], entries[0]["n"] + 8)))
        env, obj, ack, push, resp = entries[3:]
        self.assertEqual(env["body"]["pelagonfin"]["guid"], c.guid)
        self.assertEqual(env["items"], 2)
        self.assertEqual((obj["envelope"], obj["cmd"], obj["cmd_name"], obj["data_type"]), (env["n"], 4845, "demo", 1))
        self.assertEqual(obj["header"]["headers"], {"a": "b"})
        self.assertEqual(obj["request"], {"unionId": "U9"})
        self.assertEqual(obj["reply"]["decoded"]["retCode"], 1)
        self.assertEqual(bytes.fromhex(obj["body"]), S.AG_ExistsPasswordReq.encode({"unionId": "U9"}))
        self.assertEqual((ack["push_ack"], ack["note"]), (33, "push acknowledged"))
        self.assertEqual((push["cmd"], push["push_id"]), (10171, 41))
        self.assertEqual((resp["answered"], resp["pushes"], resp["token"]), ([obj["seq"], ack["seq"]], [41], reply.body["token"]))

    def test_file_and_interface_agree(self):
        self.registered_client().command(3, REGISTER)
        with open(self.server.journal_file, encoding="utf-8") as f:
            from_file = [json.loads(line) for line in f]
        self.assertEqual(from_file, self.control.journal())

    def test_filters_and_waiting(self):
        c = self.client()
        c.command(3, REGISTER)
        c.command(4845, S.AG_ExistsPasswordReq.encode({"unionId": "U9"}))
        self.assertEqual(len(self.journal(kind="item")), 2)
        self.assertEqual([e["cmd"] for e in self.journal(kind="item", reply__cmd=10003)], [3])
        self.assertEqual(len(self.journal(kind="item", request__unionId="U9")), 1)
        self.assertEqual(self.journal(kind="item", reply__decoded__nothing="x"), [])
        self.assertEqual(len(self.journal(kind="envelope", key_block=True)), 1)

        # A wait ends as soon as enough entries match.
        mark = self.control.last()
        sender = threading.Thread(target=lambda: self.client().command(3, REGISTER))
        sender.start()
        got = self.control.journal(since=mark, wait=20, count=1, kind="response")
        sender.join()
        self.assertEqual(len(got), 1)

    def test_sloppy_encoding_is_noted(self):
        c = self.client()
        sloppy = T.encode({0: T.Raw(T.INT32, b"\x00\x00\x00\x01"), 1: T.Raw(T.STR4, b"\x00\x00\x00\x01x")})
        c.exchange([c.item(4850, sloppy)])
        item = self.journal(kind="item", cmd=4850)[0]
        self.assertEqual(item["decode_error"], "AG_QueryUserLetterReq.unionId: expected a string, got int32")
        reply = c.exchange([c.item(4845, T.encode({0: T.Raw(T.STR4, b"\x00\x00\x00\x02U9")}))])
        self.assertEqual(reply.answers()[0]["business"], 0)
        self.assertTrue(any("long form" in f for f in self.journal(kind="item", cmd=4845)[0]["lint"]))


class ControlTest(support.ServerTest):
    def test_errors(self):
        cases = [("GET", "/nothing", None, 404), ("POST", "/nothing", {}, 404),
                 ("POST", "/config", {"no_such_setting": 1}, 400), ("POST", "/config", {"session_validity": "x"}, 400),
                 ("POST", "/config", {"codes": {"replay": "x"}}, 400), ("POST", "/listener", {"name": "none", "running": True}, 400),
                 ("POST", "/push", {"pushId": 1}, 400), ("POST", "/push", {"cmd": 1, "copies": 0}, 400),
                 ("GET", "/journal?since=x", None, 400)]
        for method, path, payload, status in cases:
            with self.subTest(path=path, payload=payload):
                got, _ = self.control._call(method, path, payload, raw=True)
                self.assertEqual(got, status)

    def test_settings_change_and_stay(self):
        cfg = self.control.post("/config", {"codes": {"replay": 42}, "nonce_window": 0})
        try:
            self.assertEqual((cfg["codes"]["replay"], cfg["codes"]["bad_head"], cfg["nonce_window"]), (42, 4, 0))
            c = self.client()
            for _ in range(2):
                self.assertEqual(c.command(3, REGISTER, nonce="SameNonceEachOne")[0].retcode, 0)
            self.assertEqual(c.command(3, REGISTER, token="never-issued")[0].retcode, 42)
        finally:
            self.control.post("/config", {"codes": {"replay": 11}, "nonce_window": 600})


if __name__ == "__main__":
    import unittest
    unittest.main()
