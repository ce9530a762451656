#!/usr/bin/env python3
"""Opens an envelope built by the client and answers it, with code written apart from the client:
its own tagged-encoding reader and writer, SM2 decryption in integer arithmetic, SM3 and SM4 from
python3-cryptography, HMAC-SHA256 and zlib from the standard library.

usage: independent_decoder.py <agpelagon_envelope tool> [--seeds DIR]
With --seeds it also writes response envelopes in the four flag forms, under the fuzzer's key,
into DIR.
"""
import base64
import hashlib
import hmac
import json
import os
import secrets
import subprocess
import sys
import tempfile
import zlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# --- the tagged encoding ----------------------------------------------------------------------


def read_fields(buf, pos=0, nested=False):
    """The fields of one structure: {tag: (type, value)}; stops at the structure end when nested."""
    fields = {}
    while pos < len(buf):
        head = buf[pos]
        pos += 1
        typ, tag = head & 0x0F, head >> 4
        if tag == 15:
            tag = buf[pos]
            pos += 1
        if typ == 11:
            if not nested:
                raise ValueError("structure end at the top level")
            return fields, pos
        value, pos = read_value(buf, pos, typ)
        fields[tag] = (typ, value)
    if nested:
        raise ValueError("structure without its end")
    return fields, pos


def read_int_field(buf, pos):
    head = buf[pos]
    typ = head & 0x0F
    if head >> 4 != 0:
        raise ValueError("count not at tag 0")
    value, pos = read_value(buf, pos + 1, typ)
    if typ not in (0, 1, 2, 3, 12):
        raise ValueError("count is no integer")
    return value, pos


def read_value(buf, pos, typ):
    if typ in (0, 1, 2, 3):
        size = 1 << typ
        if pos + size > len(buf):
            raise ValueError("integer cut short")
        return int.from_bytes(buf[pos:pos + size], "big", signed=True), pos + size
    if typ == 12:
        return 0, pos
    if typ in (6, 7):
        size_len = 1 if typ == 6 else 4
        n = int.from_bytes(buf[pos:pos + size_len], "big")
        pos += size_len
        if pos + n > len(buf):
            raise ValueError("string cut short")
        return bytes(buf[pos:pos + n]), pos + n
    if typ == 13:
        if buf[pos] != 0x00:
            raise ValueError("byte array element is not int8")
        n, pos = read_int_field(buf, pos + 1)
        if n < 0 or pos + n > len(buf):
            raise ValueError("byte array cut short")
        return bytes(buf[pos:pos + n]), pos + n
    if typ == 9:
        n, pos = read_int_field(buf, pos)
        items = []
        for _ in range(n):
            head = buf[pos]
            value, pos = read_value(buf, pos + 1, head & 0x0F)
            items.append((head & 0x0F, value))
        return items, pos
    if typ == 8:
        n, pos = read_int_field(buf, pos)
        entries = {}
        for _ in range(n):
            k, pos = read_value(buf, pos + 1, buf[pos] & 0x0F)
            v, pos = read_value(buf, pos + 1, buf[pos] & 0x0F)
            entries[k] = v
        return entries, pos
    if typ == 10:
        return read_fields(buf, pos, nested=True)
    raise ValueError("type %d" % typ)


def get(fields, tag, default=None):
    return fields[tag][1] if tag in fields else default


def head(tag, typ):
    return bytes([tag << 4 | typ]) if tag < 15 else bytes([0xF0 | typ, tag])


def w_int(tag, v):
    if v == 0:
        return head(tag, 12)
    for typ, size in ((0, 1), (1, 2), (2, 4), (3, 8)):
        if -(1 << (8 * size - 1)) <= v < (1 << (8 * size - 1)):
            return head(tag, typ) + v.to_bytes(size, "big", signed=True)
    raise ValueError(v)


def w_str(tag, s):
    if isinstance(s, str):
        s = s.encode()
    if len(s) < 256:
        return head(tag, 6) + bytes([len(s)]) + s
    return head(tag, 7) + len(s).to_bytes(4, "big") + s


def w_bytes(tag, b):
    return head(tag, 13) + b"\x00" + w_int(0, len(b)) + b


def w_list(tag, encoded_elements):
    return head(tag, 9) + w_int(0, len(encoded_elements)) + b"".join(encoded_elements)


def w_struct(tag, content):
    return head(tag, 10) + content + b"\x0b"


# --- SM2, SM3, SM4 ----------------------------------------------------------------------------

P = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF
A = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC
B = 0x28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93
N = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123
G = (0x32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7,
     0xBC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0)


def on_curve(pt):
    x, y = pt
    return (y * y - (x * x * x + A * x + B)) % P == 0


def add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    (x1, y1), (x2, y2) = p1, p2
    if x1 == x2 and (y1 + y2) % P == 0:
        return None
    if p1 == p2:
        lam = (3 * x1 * x1 + A) * pow(2 * y1, -1, P) % P
    else:
        lam = (y2 - y1) * pow(x2 - x1, -1, P) % P
    x3 = (lam * lam - x1 - x2) % P
    return x3, (lam * (x1 - x3) - y1) % P


def mul(k, pt):
    result = None
    while k:
        if k & 1:
            result = add(result, pt)
        pt = add(pt, pt)
        k >>= 1
    return result


def sm3(data):
    h = hashes.Hash(hashes.SM3())
    h.update(data)
    return h.finalize()


def kdf(z, length):
    out = b""
    counter = 1
    while len(out) < length:
        out += sm3(z + counter.to_bytes(4, "big"))
        counter += 1
    return out[:length]


def sm2_decrypt(d, ciphertext):
    """C1 (x1||y1) || C3 (SM3) || C2."""
    c1 = (int.from_bytes(ciphertext[:32], "big"), int.from_bytes(ciphertext[32:64], "big"))
    c3, c2 = ciphertext[64:96], ciphertext[96:]
    if not on_curve(c1):
        raise ValueError("C1 is not on the curve")
    x2, y2 = mul(d, c1)
    x2b, y2b = x2.to_bytes(32, "big"), y2.to_bytes(32, "big")
    t = kdf(x2b + y2b, len(c2))
    m = bytes(a ^ b for a, b in zip(c2, t))
    if sm3(x2b + m + y2b) != c3:
        raise ValueError("C3 does not match")
    return m


def sm4_ecb(key, data, encrypt):
    c = Cipher(algorithms.SM4(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def pad(data):
    n = 16 - len(data) % 16
    return data + bytes([n]) * n


def unpad_strict(data):
    n = data[-1]
    if not 1 <= n <= 16 or data[-n:] != bytes([n]) * n:
        raise ValueError("bad padding")
    return data[:-n]


# --- the checks ---------------------------------------------------------------------------------


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def open_request(envelope, d, product_key):
    skin, _ = read_fields(envelope)
    head_fields = get(skin, 0)
    check(get(head_fields, 0) == 21 and get(head_fields, 4) == 2, "head fields 0 and 4")
    check(get(head_fields, 1, b"") == b"", "no session id in the first request")
    secret, _ = read_fields(get(skin, 1))
    check(get(secret, 0) == 0 and get(secret, 3) == 1, "key block fields 0 and 3")
    check(get(secret, 2) == product_key.encode(), "the product key")
    encrypted_key = get(secret, 1)
    check(len(encrypted_key) == 112, "the SM2 ciphertext of the key is 112 bytes")
    key = sm2_decrypt(d, encrypted_key)
    check(len(key) == 16 and key.isalnum(), "a 16-character alphanumeric session key")
    body = get(skin, 2)
    signature = base64.b64encode(hmac.new(key, body, hashlib.sha256).digest())
    check(get(head_fields, 7) == signature and len(signature) == 44, "the body's signature")
    inflated = zlib.decompress(unpad_strict(sm4_ecb(key, body, False)))
    pelagon, _ = read_fields(inflated)
    check(get(pelagon, 0) == get(head_fields, 5), "body and head carry one sequence number")
    return key, head_fields, pelagon


def build_response(key, flags, ret_code, ref_seq, session, items, token):
    body = b""
    if items is not None:
        tessiks = []
        for it in items:
            tessiks.append(b"\x0a" + w_int(0, it["cmd"]) + w_int(2, it["seqNo"]) + w_int(3, it.get("access", 0)) +
                           w_int(4, it.get("business", 0)) + w_bytes(5, it["body"]) +
                           w_struct(6, w_int(0, it.get("pushID", 0))) + b"\x0b")
        body = w_int(0, 0) + w_int(1, 0) + w_list(2, tessiks) + w_str(3, token)
        if not flags & 1:
            body = zlib.compress(body)
        if not flags & 2:
            body = sm4_ecb(key, pad(body), True)
    secret = b"" if session is None else w_str(0, session[0]) + w_int(1, session[1])
    head_fields = w_int(0, flags) + w_int(1, ret_code) + w_int(2, 0) + w_int(3, ref_seq)
    return w_struct(0, head_fields) + w_bytes(1, secret) + w_bytes(2, body)


def main():
    tool = sys.argv[1]
    if len(sys.argv) == 4 and sys.argv[2] == "--seeds":
        key = b"fuzzkey012345678"
        items = [{"cmd": 10155, "seqNo": 0, "body": bytes.fromhex("00071900010608") + b"10.0.0.1" + b"\x2c",
                  "pushID": 5}, {"cmd": 14840, "seqNo": 3, "body": b"\x0c", "business": 2}]
        for flags in range(4):
            with open(os.path.join(sys.argv[3], "flags%d.bin" % flags), "wb") as f:
                f.write(build_response(key, flags, 0, 1, ("SESSION", 600), items, "TOKEN"))
        return 0

    d = secrets.randbelow(N - 2) + 1
    x, y = mul(d, G)
    public_hex = "%064x%064x" % (x, y)
    product_key = "PRODUCTKEY12345678"
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "request.bin")
        built = json.loads(subprocess.run([tool, "build", public_hex, product_key, path], check=True,
                                          capture_output=True, text=True).stdout)
        with open(path, "rb") as f:
            envelope = f.read()
        key, head_fields, pelagon = open_request(envelope, d, product_key)
        check(key.hex() == built["key"], "the key the client used")
        check(get(head_fields, 5) == built["seqNo"], "the envelope sequence number")
        info = get(pelagon, 2)
        check(get(info, 2) == built["guid"].encode() and get(info, 5) == built["buildNumber"], "the common header")
        check(get(pelagon, 4) == built["nonce"].encode() and len(built["nonce"]) == 16, "the nonce")
        check(get(pelagon, 5, b"") == built["token"].encode(), "the token")
        check(get(pelagon, 6) == built["timestamp"], "the timestamp")
        tessiks = get(pelagon, 3)
        check(len(tessiks) == len(built["items"]), "the item list")
        for (typ, fields), want in zip(tessiks, built["items"]):
            check(typ == 10, "items are structures")
            check(get(fields, 0) == want["cmd"] and get(fields, 1) == want["seqNo"], "item command and number")
            check(get(fields, 3).hex() == want["body"], "item body, uncompressed and in clear")
            check(get(get(fields, 4), 0) == want["pushID"], "item push acknowledgement")

        answers = [{"cmd": it["cmd"] + 10000, "seqNo": it["seqNo"], "body": bytes.fromhex(it["body"]),
                    "business": i} for i, it in enumerate(built["items"])]
        answers.append({"cmd": 10155, "seqNo": 0, "body": b"\x00\x07", "pushID": 42})
        for flags in range(4):
            response = os.path.join(tmp, "response%d.bin" % flags)
            with open(response, "wb") as f:
                f.write(build_response(key, flags, 0, built["seqNo"], ("SID-%d" % flags, 600), answers, "TOK%d" % flags))
            out = subprocess.run([tool, "parse", key.hex(), response], capture_output=True, text=True)
            parsed = json.loads(out.stdout)
            check(parsed["parsed"], "flags %d: the response parses" % flags)
            check(parsed["flags"] == flags and parsed["refSeqNo"] == built["seqNo"], "flags %d: the head" % flags)
            check(parsed["token"] == "TOK%d" % flags, "flags %d: the token" % flags)
            check(parsed["secret"] == {"sessionID": "SID-%d" % flags, "validity": 600}, "flags %d: the grant" % flags)
            got = [(i["cmd"], i["seqNo"], i["businessCode"], i["body"], i["pushID"]) for i in parsed["items"]]
            want = [(a["cmd"], a["seqNo"], a.get("business", 0), a["body"].hex(), a.get("pushID", 0)) for a in answers]
            check(got == want, "flags %d: the items" % flags)
        # A response under another key does not parse.
        response = os.path.join(tmp, "wrong.bin")
        with open(response, "wb") as f:
            f.write(build_response(b"k" * 16, 0, 0, 7, None, answers, "T"))
        out = subprocess.run([tool, "parse", key.hex(), response], capture_output=True, text=True)
        check(out.returncode == 1 and not json.loads(out.stdout)["parsed"], "a response under another key is refused")
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
