"""SM2 in integer arithmetic, SM3 and SM4 through python3-cryptography.

SM2 works on the recommended 256-bit curve. Keys and ciphertexts use the client's byte layouts:
a private key is the 32-byte scalar d, a public key the 64 bytes X||Y without a prefix byte, a
ciphertext C1||C3||C2 with C1 the 64-byte point x1||y1, C3 = SM3(x2||M||y2) and C2 = M xor KDF, and a
signature the 64 bytes r||s.
"""

import base64
import hashlib
import hmac
import secrets

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

P = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF
A = P - 3
B = 0x28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93
N = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123
GX = 0x32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7
GY = 0xBC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0
G = (GX, GY)


class CryptoError(ValueError):
    pass


def sm3(data):
    h = hashes.Hash(hashes.SM3())
    h.update(bytes(data))
    return h.finalize()


def hmac_sha256_b64(key, data):
    return base64.b64encode(hmac.new(bytes(key), bytes(data), hashlib.sha256).digest()).decode("ascii")


# SM4 ------------------------------------------------------------------------------------------

def sm4_ecb_encrypt(key, data):
    """SM4-ECB with PKCS#7 padding that always adds 1 to 16 bytes."""
    pad = 16 - len(data) % 16
    e = Cipher(algorithms.SM4(bytes(key[:16])), modes.ECB()).encryptor()
    return e.update(bytes(data) + bytes([pad]) * pad) + e.finalize()


def sm4_ecb_decrypt(key, data):
    """SM4-ECB decryption with a strict PKCS#7 check; raises CryptoError on a bad length or pad."""
    if not data or len(data) % 16:
        raise CryptoError("SM4 ciphertext of %d bytes is not a positive multiple of 16" % len(data))
    d = Cipher(algorithms.SM4(bytes(key[:16])), modes.ECB()).decryptor()
    plain = d.update(bytes(data)) + d.finalize()
    pad = plain[-1]
    if not 1 <= pad <= 16 or plain[-pad:] != bytes([pad]) * pad:
        raise CryptoError("SM4 plaintext does not end in a PKCS#7 pad")
    return plain[:-pad]


# Curve arithmetic (Jacobian coordinates; None is the point at infinity) ---------------------

def _to_jacobian(pt):
    return None if pt is None else (pt[0], pt[1], 1)


def _from_jacobian(pt):
    if pt is None:
        return None
    x, y, z = pt
    zi = pow(z, -1, P)
    zi2 = zi * zi % P
    return (x * zi2 % P, y * zi2 * zi % P)


def _double(pt):
    if pt is None:
        return None
    x, y, z = pt
    if y == 0:
        return None
    yy = y * y % P
    s = 4 * x * yy % P
    zz = z * z % P
    m = (3 * x * x + A * zz * zz) % P
    x3 = (m * m - 2 * s) % P
    y3 = (m * (s - x3) - 8 * yy * yy) % P
    z3 = 2 * y * z % P
    return (x3, y3, z3)


def _add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    x1, y1, z1 = p1
    x2, y2, z2 = p2
    z1z1 = z1 * z1 % P
    z2z2 = z2 * z2 % P
    u1 = x1 * z2z2 % P
    u2 = x2 * z1z1 % P
    s1 = y1 * z2 * z2z2 % P
    s2 = y2 * z1 * z1z1 % P
    if u1 == u2:
        return _double(p1) if s1 == s2 else None
    h = (u2 - u1) % P
    r = (s2 - s1) % P
    hh = h * h % P
    hhh = h * hh % P
    v = u1 * hh % P
    x3 = (r * r - hhh - 2 * v) % P
    y3 = (r * (v - x3) - s1 * hhh) % P
    z3 = h * z1 * z2 % P
    return (x3, y3, z3)


def mul(k, pt):
    """k * pt for an affine point; None for the point at infinity."""
    acc = None
    addend = _to_jacobian(pt)
    k %= N
    while k:
        if k & 1:
            acc = _add(acc, addend)
        addend = _double(addend)
        k >>= 1
    return _from_jacobian(acc)


def add(p1, p2):
    return _from_jacobian(_add(_to_jacobian(p1), _to_jacobian(p2)))


def on_curve(pt):
    if pt is None:
        return False
    x, y = pt
    return 0 <= x < P and 0 <= y < P and (y * y - (x * x * x + A * x + B)) % P == 0


def _int(b):
    return int.from_bytes(b, "big")


def _b32(v):
    return v.to_bytes(32, "big")


def point_bytes(pt):
    return _b32(pt[0]) + _b32(pt[1])


def point_from(b):
    if len(b) != 64:
        raise CryptoError("a point is 64 bytes, got %d" % len(b))
    return (_int(b[:32]), _int(b[32:]))


def random_scalar():
    return secrets.randbelow(N - 1) + 1


def public_key(d):
    """The 64-byte X||Y of d*G; d is an integer or 32 bytes."""
    d = _int(d) if isinstance(d, (bytes, bytearray)) else d
    if not 1 <= d < N:
        raise CryptoError("private key out of range")
    return point_bytes(mul(d, G))


def kdf(z, length):
    out = bytearray()
    counter = 1
    while len(out) < length:
        out += sm3(z + counter.to_bytes(4, "big"))
        counter += 1
    return bytes(out[:length])


# SM2 encryption ---------------------------------------------------------------------------

def encrypt(public, message, k=None):
    """C1||C3||C2 of message to a 64-byte public key; k may be given for a fixed vector."""
    if not message:
        raise CryptoError("SM2 cannot encrypt an empty message")
    pub = point_from(public)
    if not on_curve(pub):
        raise CryptoError("public key is not on the curve")
    while True:
        kk = k if k is not None else random_scalar()
        c1 = mul(kk, G)
        x2, y2 = mul(kk, pub)
        t = kdf(_b32(x2) + _b32(y2), len(message))
        if any(t):
            break
        if k is not None:
            raise CryptoError("the given k yields an all-zero key stream")
    c2 = bytes(m ^ s for m, s in zip(message, t))
    c3 = sm3(_b32(x2) + bytes(message) + _b32(y2))
    return point_bytes(c1) + c3 + c2


def decrypt(d, ciphertext):
    """The plaintext of C1||C3||C2 under the private key d (integer or 32 bytes)."""
    d = _int(d) if isinstance(d, (bytes, bytearray)) else d
    if len(ciphertext) < 96:
        raise CryptoError("SM2 ciphertext of %d bytes is shorter than 96" % len(ciphertext))
    c1 = point_from(ciphertext[:64])
    c3 = bytes(ciphertext[64:96])
    c2 = bytes(ciphertext[96:])
    if not on_curve(c1):
        raise CryptoError("C1 is not on the curve")
    if not c2:
        raise CryptoError("C2 is empty")
    x2, y2 = mul(d, c1)
    t = kdf(_b32(x2) + _b32(y2), len(c2))
    if not any(t):
        raise CryptoError("all-zero key stream")
    m = bytes(c ^ s for c, s in zip(c2, t))
    if not hmac.compare_digest(sm3(_b32(x2) + m + _b32(y2)), c3):
        raise CryptoError("C3 does not match")
    return m


# SM2 signatures ---------------------------------------------------------------------------

def z_value(identifier, public):
    ident = bytes(identifier)
    if not 1 <= len(ident) <= 8191:
        raise CryptoError("identifier must be 1 to 8191 bytes")
    entl = (len(ident) * 8).to_bytes(2, "big")
    return sm3(entl + ident + _b32(A) + _b32(B) + _b32(GX) + _b32(GY) + bytes(public))


def _digest(message, identifier, public):
    return _int(sm3(z_value(identifier, public) + bytes(message)))


def sign(d, message, identifier, k=None):
    d = _int(d) if isinstance(d, (bytes, bytearray)) else d
    public = public_key(d)
    e = _digest(message, identifier, public)
    while True:
        kk = k if k is not None else random_scalar()
        x1, _ = mul(kk, G)
        r = (e + x1) % N
        if r == 0 or r + kk == N:
            if k is not None:
                raise CryptoError("the given k yields r = 0")
            continue
        s = pow(1 + d, -1, N) * (kk - r * d) % N
        if s:
            return _b32(r) + _b32(s)
        if k is not None:
            raise CryptoError("the given k yields s = 0")


def verify(public, message, signature, identifier):
    if len(signature) != 64:
        return False
    r, s = _int(signature[:32]), _int(signature[32:])
    if not (1 <= r < N and 1 <= s < N):
        return False
    t = (r + s) % N
    if t == 0:
        return False
    pub = point_from(public)
    if not on_curve(pub):
        return False
    pt = add(mul(s, G), mul(t, pub))
    if pt is None:
        return False
    return (_digest(message, identifier, public) + pt[0]) % N == r
