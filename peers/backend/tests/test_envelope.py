"""Request envelopes over HTTPS: key block and session, signature, body, anti-replay, listeners."""

import base64
import concurrent.futures
import hashlib
import hmac
import shutil
import tempfile
import time
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import support
from agbackend import envelope as E
from agbackend import schema as S
from agbackend import smcrypto

h = bytes.fromhex

REGISTER = S.CSIosRegist.encode({"userInfo": {"guidVersion": 3, "phoneType": 11, "subPlatform": 1101,
                                              "product": 135, "deviceModel": "x86_64", "firmware": "12.11.0"}})
CODES = {"bad_envelope": 3, "bad_head": 4, "bad_product_key": 5, "bad_key_block": 6, "no_key": 7,
         "bad_signature": 8, "bad_body": 9, "seq_mismatch": 10, "replay": 11}


class OpenSSLKeyBlockTest(support.ServerTest):
    """The server's key pair comes from OpenSSL, and so does the client's SM2 ciphertext."""

    @classmethod
    def setUpClass(cls):
        cls.sm2_folder = tempfile.mkdtemp(prefix="agbackend-sm2.")
        cls.ossl = support.OpenSSLSM2(cls.sm2_folder)
        cls.sm2_d = cls.ossl.d
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.sm2_folder, ignore_errors=True)

    def test_first_envelope_is_decoded_and_answered(self):
        self.assertEqual(self.server.public_key, self.ossl.public)
        c = self.client(sm2=self.ossl.encrypt)
        reply, answer = c.command(3, REGISTER)
        self.assertEqual(reply.head, {"flags": 0, "retCode": 0, "unused2": 0, "seq": 1})
        self.assertEqual(reply.secret["validity"], 3600)
        self.assertTrue(reply.body["token"])
        self.assertEqual((answer["cmd"], answer["seq"], answer["access"], answer["business"]), (10003, 1, 0, 0))
        guid = S.SCIosRegist.decode(answer["body"])["guid"]

        env = self.journal(kind="envelope")[0]
        self.assertEqual((env["session"], env["signature_ok"], env["replay"]), ("new", True, "ok"))
        self.assertEqual(env["secret"], {"fixed0": 0, "version": 1, "cipher_size": 112, "product_key_ok": True})
        self.assertEqual(env["session_granted"], reply.secret["sessionId"])
        self.assertEqual(env["lint"], [])
        item = self.journal(kind="item")[0]
        self.assertEqual(item["request"]["userInfo"]["firmware"], "12.11.0")
        self.assertEqual(item["reply"]["decoded"], {"guid": guid})

        # The next envelope carries the session id and no key block.
        c.guid = guid
        reply, answer = c.command(4, REGISTER)
        self.assertIsNone(reply.secret)
        self.assertEqual(S.SCIosUpdateRegist.decode(answer["body"])["guid"], guid)
        env = self.journal(kind="envelope")[1]
        self.assertEqual((env["key_block"], env["session"]), (False, "known"))
        self.assertEqual(env["body"]["pelagonfin"]["guid"], guid)


    def test_envelope_assembled_byte_by_byte(self):
        """The request laid out from the documented bytes alone, without our encoder."""
        key = b"Ab3dEf6hIj9kLm2n"
        nonce = b"N0nce0f16Letter5"
        cipher = self.ossl.encrypt(self.ossl.public, key)
        product = self.server.product_key.encode()
        secret = h("0C 1D 00 00 70") + cipher + h("26 12") + product + h("30 01")
        self.assertEqual(len(secret), 139)
        register = h("0A 00 03 10 0B 0B")                       # IosUserInfo {0: 3, 1: 11}
        item = (h("0A 00 03 10 01 2C 3D 00 00") + bytes([len(register)]) + register +
                h("4A 0C 0B 5D 00 0C 6C 78 0C 0B"))
        pelagonfin = h("2A 00 01 1C 26 00 36 00 46 00 5C 6C 7C 8C 96 00 AA 0C 16 00 0B 0B")
        stamp = int(time.time() * 1000).to_bytes(8, "big")
        body = (h("00 01 1C") + pelagonfin + h("39 00 01") + item + h("46 10") + nonce + h("56 00 63") + stamp)
        sealed = _sm4(key, zlib.compress(body))
        signature = base64.b64encode(hmac.new(key, sealed, hashlib.sha256).digest())
        head = h("0A 00 15 16 00 2C 36 00 40 02 50 01 6C 76 2C") + signature + h("0B")
        skin = (head + h("1D 00 01 00 8B") + secret + h("2D 00") + _count(len(sealed)) + sealed)

        status, raw = self.client().post(skin)
        self.assertEqual(status, 200)
        head, granted, reply = E.parse_response(key, raw)
        self.assertEqual((head["retCode"], head["seq"]), (0, 1))
        self.assertTrue(granted["sessionId"])
        answer = reply["items"][0]
        self.assertEqual((answer["cmd"], answer["seq"], answer["access"]), (10003, 1, 0))
        self.assertTrue(S.SCIosRegist.decode(answer["body"])["guid"])
        env = self.journal(kind="envelope")[-1]
        self.assertEqual((env["session"], env["signature_ok"], env["body"]["nonce"]), ("new", True, nonce.decode()))
        self.assertEqual(env["lint"], [])
        item = self.journal(kind="item")[-1]
        self.assertEqual((item["request"]["userInfo"]["phoneType"], item["header"]), (11, None))


def _sm4(key, data):
    pad = 16 - len(data) % 16
    e = Cipher(algorithms.SM4(key), modes.ECB()).encryptor()
    return e.update(data + bytes([pad]) * pad) + e.finalize()


def _count(n):
    return (b"\x00" + bytes([n])) if n < 128 else b"\x01" + n.to_bytes(2, "big")


class EnvelopeTest(support.ServerTest):
    def test_sessions_cross_listeners_and_expire(self):
        c = self.client()
        c.command(3, REGISTER)
        sid = c.session_id
        reply, answer = c.command(993, S.CSIPv4Report.encode(), url=self.server.url("ipv4"))
        self.assertEqual(reply.retcode, 0)
        self.assertEqual(S.SCIpv4Report.decode(answer["body"]), {"retCode": 0, "clientIpv4": "127.0.0.1"})
        self.assertEqual(self.journal(kind="item", cmd=993)[0]["listener"], "ipv4")

        self.control.post("/sessions/expire", {"sessionId": sid})
        reply, _ = c.command(3, REGISTER)
        self.assertEqual((reply.retcode, reply.body, reply.secret), (2, None, None))
        self.assertEqual(self.journal(kind="envelope")[-1]["session"], "unknown")
        # The client starts over with a new key and a key block.
        reply, _ = c.command(3, REGISTER)
        self.assertEqual(reply.retcode, 0)
        self.assertNotEqual(reply.secret["sessionId"], sid)

    def test_session_of_validity_zero_expires_at_once(self):
        self.control.post("/config", {"session_validity": 0})
        try:
            c = self.client()
            reply, _ = c.command(3, REGISTER)
            self.assertEqual(reply.secret["validity"], 0)
            reply, _ = c.command(3, REGISTER)
            self.assertEqual(reply.retcode, 2)
            self.assertEqual(self.journal(kind="envelope")[-1]["session"], "expired")
        finally:
            self.control.post("/config", {"session_validity": 3600})

    def test_refused_envelopes(self):
        c = self.client()
        item = [c.item(3, REGISTER)]
        wrong_cipher = smcrypto.encrypt(self.server.public_key, b"not-alphanumeric")
        other_public = smcrypto.public_key(smcrypto.random_scalar())
        cases = [
            ("bad_envelope", lambda: b"\xff\x00"),
            ("bad_head", lambda: _rehead(c.build(item), version=20)),
            ("bad_head", lambda: _rehead(c.build(item), fixed4=0)),
            ("bad_product_key", lambda: c.build(item, product_key="WRONGPRODUCTKEY000")),
            ("bad_key_block", lambda: _resecret(c.build(item), cipher=bytes(112))),
            ("bad_key_block", lambda: _resecret(c.build(item), cipher=wrong_cipher)),
            ("bad_key_block", lambda: _resecret(c.build(item), version=0)),
            ("bad_key_block", lambda: _resecret(c.build(item), cipher=smcrypto.encrypt(other_public, c.key))),
            ("no_key", lambda: c.build(item, no_key_block=True)),
            ("bad_signature", lambda: _rehead(c.build(item), signature="A" * 44)),
            ("bad_body", lambda: _rebody(c, c.build(item), b"\x01" * 32)),
            ("bad_body", lambda: _rebody(c, c.build(item), smcrypto.sm4_ecb_encrypt(c.key, b"not zlib"))),
            ("seq_mismatch", lambda: _rehead(c.build(item), seq=99, resign=c.key)),
        ]
        for name, make in cases:
            with self.subTest(name):
                status, raw = c.post(make())
                self.assertEqual(status, 200)
                head, secret, body = E.parse_response(c.key, raw)
                self.assertEqual(head["retCode"], CODES[name])
                self.assertIsNone(body)
                self.assertIsNone(secret)
                env = self.control.journal(since=self.mark, kind="envelope")[-1]
                self.assertIn("error", env)
        self.assertEqual(self.control.get("/state")["sessions"], [])

    def test_anti_replay(self):
        c = self.client()
        reply, _ = c.command(3, REGISTER, nonce="N0nceN0nceN0nce1")
        self.assertEqual(reply.retcode, 0)
        cases = [("nonce", dict(nonce="N0nceN0nceN0nce1")),
                 ("timestamp", dict(timestamp=int((time.time() - 3600) * 1000))),
                 ("timestamp", dict(timestamp=int((time.time() + 3600) * 1000))),
                 ("token", dict(token="0123456789abcdef"))]
        for reason, override in cases:
            with self.subTest(reason):
                reply, _ = c.command(3, REGISTER, **override)
                self.assertEqual(reply.retcode, CODES["replay"])
                self.assertEqual(self.journal(kind="envelope")[-1]["replay"], reason)

    def test_envelopes_in_flight_share_a_token(self):
        c = self.client()
        c.command(3, REGISTER)
        token = c.token
        builds = [c.build([c.item(3, REGISTER)]) for _ in range(5)]
        with concurrent.futures.ThreadPoolExecutor(5) as pool:
            results = list(pool.map(c.post, builds))
        for status, raw in results:
            self.assertEqual(E.parse_response(c.key, raw)[0]["retCode"], 0)
        envs = self.journal(kind="envelope")[1:]
        self.assertEqual({e["body"]["token"] for e in envs}, {token})
        self.assertEqual(sorted(e["head"]["seq"] for e in envs), [2, 3, 4, 5, 6])

    def test_a_restarted_client_without_token_is_accepted(self):
        c = self.client()
        c.command(3, REGISTER)
        fresh = self.client()
        reply, _ = fresh.command(3, REGISTER)
        self.assertEqual(reply.retcode, 0)


class PlainListenerTest(support.ServerTest):
    server_args = ("--plain", "127.0.0.2:0", "--config", '{"timestamp_window": 0, "rotate_tokens": false}')

    def test_plain_http_listener_and_settings_from_the_command_line(self):
        c = self.client(url=self.server.url("plain-127.0.0.2"), clock=lambda: 1000.0)
        reply, _ = c.command(3, REGISTER)
        self.assertEqual(reply.retcode, 0)
        first = c.token
        reply, _ = c.command(3, REGISTER)
        self.assertEqual((reply.retcode, c.token), (0, first))
        self.assertEqual({e["listener"] for e in self.journal(kind="envelope")}, {"plain-127.0.0.2"})
        info = self.control.get("/state")["listeners"]["plain-127.0.0.2"]
        self.assertTrue(info["url"].startswith("http://127.0.0.2:"))


def _resign(skin, key):
    skin["head"]["signature"] = smcrypto.hmac_sha256_b64(key, skin["body"])


def _rehead(raw, resign=None, **fields):
    skin = S.CSPelagonSkin.decode(raw)
    skin["head"].update(fields)
    if resign:
        _resign(skin, resign)
    return S.CSPelagonSkin.encode(skin)


def _resecret(raw, **fields):
    skin = S.CSPelagonSkin.decode(raw)
    secret = S.CSSecret.decode(skin["secret"])
    secret.update(fields)
    skin["secret"] = S.CSSecret.encode(secret)
    return S.CSPelagonSkin.encode(skin)


def _rebody(c, raw, body):
    skin = S.CSPelagonSkin.decode(raw)
    skin["body"] = body
    _resign(skin, c.key)
    return S.CSPelagonSkin.encode(skin)


if __name__ == "__main__":
    import unittest
    unittest.main()
