"""The envelope's layers around the command items, for both directions.

Request (client to server): the skin holds the head in clear, the key block (SM2 ciphertext of the
16-byte session key and the product key) while the client has no session, and the body: the
encoded `CSPelagon`, deflated (zlib stream format) and encrypted with SM4-ECB under the session
key. The head carries Base64(HMAC-SHA256(session key, encrypted body)).

Response (server to client): the skin holds the head (flags, return code, sequence number
answered), the encoded `SCSecret` when a session is granted, and the body: the encoded `SCPelagon`,
deflated unless flag bit 0 is set and encrypted unless flag bit 1 is set.
"""

import zlib

from . import schema as S
from . import smcrypto

FLAG_PLAIN = 1      # body not compressed
FLAG_CLEAR = 2      # body not encrypted


class EnvelopeError(ValueError):
    pass


def inflate(data):
    """Inflates a zlib stream; the whole input must be one complete stream."""
    d = zlib.decompressobj(15)
    try:
        out = d.decompress(bytes(data))
    except zlib.error as e:
        raise EnvelopeError("body does not inflate: %s" % e) from None
    if not d.eof or d.unused_data:
        raise EnvelopeError("body is not exactly one zlib stream")
    return out


def seal_body(key, encoded, flags=0):
    data = encoded if flags & FLAG_PLAIN else zlib.compress(encoded)
    return data if flags & FLAG_CLEAR else smcrypto.sm4_ecb_encrypt(key, data)


def open_body(key, data, flags=0):
    if not flags & FLAG_CLEAR:
        data = smcrypto.sm4_ecb_decrypt(key, data)
    return data if flags & FLAG_PLAIN else inflate(data)


# Client side (what the channel sends), for tests and tools -----------------------------------

def build_request(key, seq, items, *, session_id="", key_block=None, guid="", build_number=0, nonce="",
                  token="", timestamp=0, net_kind=1, account_id=0, vid_ticket=""):
    """An encoded `CSPelagonSkin` laid out as the client lays it out.

    `items` are dicts of `CSTessik` fields; `key_block` is the encoded `CSSecret` or None.
    """
    pelagonfin = {"netKind": net_kind, "guid": guid, "sessionId": session_id, "buildNumber": build_number,
                  "accountId": account_id}
    if vid_ticket:
        pelagonfin["vidTicket"] = {"kind": 2, "ticket": vid_ticket}
    body = S.CSPelagon.encode({"seq": seq, "pelagonfin": pelagonfin, "items": items, "nonce": nonce,
                               "token": token, "timestamp": timestamp})
    cipher = seal_body(key, body)
    head = {"version": 21, "sessionId": session_id, "fixed4": 2, "seq": seq,
            "signature": smcrypto.hmac_sha256_b64(key, cipher)}
    return S.CSPelagonSkin.encode({"head": head, "secret": key_block or b"", "body": cipher})


def key_block(cipher, product_key):
    return S.CSSecret.encode({"cipher": cipher, "productKey": product_key, "version": 1})


def parse_response(key, data):
    """(head, secret or None, SCPelagon or None) of an encoded `SCPelagonSkin`."""
    skin = S.SCPelagonSkin.decode(data)
    head = skin["head"]
    secret = S.SCSecret.decode(skin["secret"]) if skin["secret"] else None
    body = None
    if skin["body"]:
        body = S.SCPelagon.decode(open_body(key, skin["body"], head["flags"]))
    return head, secret, body
