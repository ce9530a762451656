"""SM2 in our own arithmetic against the standard's example and against OpenSSL; SM3 and SM4 as
the channel uses them."""

import os
import shutil
import tempfile
import unittest

import support
from agbackend import envelope as E
from agbackend import smcrypto as C

h = bytes.fromhex

D = 0x3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8
PUB = h("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"
        "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13")
K = 0x59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21
CIPHER = h("04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
           "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0"
           "59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766"
           "21886CA989CA9C7D58087307CA93092D651EFA")
ID = b"1234567812345678"


def flip(data, i, bit=1):
    b = bytearray(data)
    b[i] ^= bit
    return bytes(b)


class StandardExampleTest(unittest.TestCase):
    def test_public_key_encryption_and_decryption(self):
        self.assertEqual(C.public_key(D), PUB)
        self.assertEqual(C.encrypt(PUB, b"encryption standard", k=K), CIPHER)
        self.assertEqual(C.decrypt(D, CIPHER), b"encryption standard")

    def test_signature(self):
        self.assertEqual(C.z_value(ID, PUB).hex().upper(),
                         "B2E14C5C79C6DF5B85F4FE7ED8DB7A262B9DA7E07CCB0EA9F4747B8CCDA8A4F3")
        sig = C.sign(D, b"message digest", ID, k=K)
        self.assertEqual(sig.hex().upper(), "F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3"
                                            "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA")
        self.assertTrue(C.verify(PUB, b"message digest", sig, ID))
        for name, args in [("other identifier", (PUB, b"message digest", sig, b"1234567812345679")),
                           ("flipped message", (PUB, b"message digesu", sig, ID)),
                           ("flipped r", (PUB, b"message digest", flip(sig, 5), ID)),
                           ("flipped s", (PUB, b"message digest", flip(sig, 40), ID)),
                           ("zero r", (PUB, b"message digest", bytes(32) + sig[32:], ID)),
                           ("short", (PUB, b"message digest", sig[:63], ID))]:
            with self.subTest(name):
                self.assertFalse(C.verify(*args))

    def test_rejected_ciphertexts(self):
        off_curve = flip(CIPHER, 63)
        cases = {"flipped C3": flip(CIPHER, 70), "flipped C2": flip(CIPHER, 100), "C1 off the curve": off_curve,
                 "95 bytes": CIPHER[:95], "empty C2": CIPHER[:96]}
        for name, c in cases.items():
            with self.subTest(name):
                with self.assertRaises(C.CryptoError):
                    C.decrypt(D, c)

    def test_session_key_round_trip(self):
        d = C.random_scalar()
        pub = C.public_key(d)
        key = support.random_text().encode()
        c = C.encrypt(pub, key)
        self.assertEqual(len(c), 112)
        self.assertTrue(C.on_curve(C.point_from(c[:64])))
        self.assertEqual(C.decrypt(d, c), key)
        with self.assertRaises(C.CryptoError):
            C.encrypt(pub, b"")


class OpenSSLOracleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="agbackend-sm2.")
        cls.ossl = support.OpenSSLSM2(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_public_key_matches(self):
        self.assertEqual(C.public_key(self.ossl.d), self.ossl.public)

    def test_openssl_ciphertexts_decrypt(self):
        for message in (support.random_text().encode(), b"x", os.urandom(200)):
            with self.subTest(len(message)):
                self.assertEqual(C.decrypt(self.ossl.d, self.ossl.encrypt(self.ossl.public, message)), message)

    def test_openssl_signatures_verify(self):
        sig = self.ossl.sign(b"message digest", ID)
        self.assertTrue(C.verify(self.ossl.public, b"message digest", sig, ID))
        self.assertFalse(C.verify(self.ossl.public, b"message digest", sig, b"ALICE123@YAHOO.COM"))


class SymmetricTest(unittest.TestCase):
    KEY = h("0123456789abcdeffedcba9876543210")

    def test_sm3(self):
        cases = [(b"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"),
                 (b"abcd" * 16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732")]
        for data, want in cases:
            self.assertEqual(C.sm3(data).hex(), want)

    def test_sm4_ecb_always_pads(self):
        self.assertEqual(C.sm4_ecb_encrypt(self.KEY, self.KEY).hex(),
                         "681edf34d206965e86b3e94f536e4246002a8a4efa863ccad024ac0300bb40d2")
        self.assertEqual(C.sm4_ecb_encrypt(self.KEY, b"").hex(), "002a8a4efa863ccad024ac0300bb40d2")
        for n in (0, 1, 15, 16, 17, 100):
            data = os.urandom(n)
            with self.subTest(n):
                c = C.sm4_ecb_encrypt(self.KEY, data)
                self.assertEqual(len(c), 16 * (n // 16 + 1))
                self.assertEqual(C.sm4_ecb_decrypt(self.KEY, c), data)

    def test_sm4_refuses_what_a_lax_pad_check_would_pass(self):
        def raw(plain):
            from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
            e = Cipher(algorithms.SM4(self.KEY), modes.ECB()).encryptor()
            return e.update(plain) + e.finalize()

        cases = {"last byte 0": bytes(16), "last byte 17": bytes(15) + b"\x11",
                 "pad bytes differ": bytes(13) + b"\x02\x03\x03", "15 bytes": b"\x01" * 15, "empty": b""}
        for name, plain in cases.items():
            with self.subTest(name):
                with self.assertRaises(C.CryptoError):
                    C.sm4_ecb_decrypt(self.KEY, plain if len(plain) % 16 else raw(plain))

    def test_body_flags(self):
        key = b"k" * 16
        for flags in range(4):
            with self.subTest(flags=flags):
                sealed = E.seal_body(key, b"payload", flags)
                self.assertEqual(sealed == b"payload", flags == 3)
                self.assertEqual(E.open_body(key, sealed, flags), b"payload")

    def test_inflate_takes_one_whole_stream(self):
        import zlib
        whole = zlib.compress(b"abc")
        raw_deflate = zlib.compressobj(wbits=-15)
        cases = {"cut": whole[:-2], "trailing bytes": whole + b"x",
                 "raw deflate": raw_deflate.compress(b"abc") + raw_deflate.flush()}
        for name, data in cases.items():
            with self.subTest(name):
                with self.assertRaises(E.EnvelopeError):
                    E.inflate(data)
        self.assertEqual(E.inflate(whole), b"abc")


if __name__ == "__main__":
    unittest.main()
