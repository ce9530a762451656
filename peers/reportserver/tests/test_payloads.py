"""Strategy encryption against OpenSSL's command line, and the bounded gzip inflation."""

import subprocess
import unittest

import support  # noqa: F401
from reportsrv import wire as W

KEY = "R[#M$N#]"


def openssl_des(data, decrypt=False):
    k = KEY.encode().hex()
    args = ["openssl", "enc", "-des-ede3-cbc", "-K", k * 3, "-iv", k] + (["-d"] if decrypt else [])
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


class Des(unittest.TestCase):
    def test_matches_openssl_both_ways(self):
        for plain in (b"", b"1234567", b"12345678", bytes(range(100))):
            ours = W.des_encrypt(plain, KEY)
            self.assertEqual(len(ours) % 8, 0)
            self.assertEqual(ours, openssl_des(plain), plain)
            self.assertEqual(W.des_decrypt(openssl_des(plain), KEY), plain)

    def test_known_block(self):
        # One padded block of "12345678" is two blocks; the first is the key's CBC of the text.
        self.assertEqual(W.des_encrypt(b"12345678", KEY)[:8].hex(), "28377257edc29aab")


class Gzip(unittest.TestCase):
    def test_round_trip_and_header(self):
        data = b"package bytes " * 100
        z = W.gzip_compress(data)
        self.assertEqual(z[:3], b"\x1f\x8b\x08")
        self.assertEqual(W.gzip_inflate(z, len(data)), data)

    def test_refusals(self):
        z = W.gzip_compress(b"x" * 1000)
        cases = {
            "past the limit": (z, 999),
            "a bomb": (W.gzip_bomb(2 << 20), 1 << 20),
            "cut off": (z[:-6], 10000),
            "trailing bytes": (z + b"\x00", 10000),
            "zlib, not gzip": (b"\x78\x9c" + z[2:], 10000),
        }
        for name, (data, limit) in cases.items():
            with self.assertRaises(W.InflateError, msg=name):
                W.gzip_inflate(data, limit)

    def test_bomb_is_small_and_inflates_exactly(self):
        bomb = W.gzip_bomb(2 << 20)
        self.assertLess(len(bomb), 8192)
        self.assertEqual(len(W.gzip_inflate(bomb, 4 << 20)), 2 << 20)


if __name__ == "__main__":
    unittest.main()
