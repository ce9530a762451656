// Shared helpers of the SM tests: hex, random data, a fixed random source, and OpenSSL's SM2 as
// a reference (its keys, and the DER wrapping it puts around ciphertexts and signatures).
#pragma once

#include "channel/SM/ZULSSL.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace smtest {

using Bytes = std::vector<uint8_t>;

// Skips every character that is not a hex digit, so input may be grouped with spaces or
// punctuation. A digit left without a partner at the end adds no byte: "AB C" gives just AB.
inline Bytes fromHex(std::string_view hex) {
    Bytes out;
    // The pending high digit; -1 means the next digit starts a new byte.
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;  // spaces between groups
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// Emits lowercase whatever the case of the source text, so compare against lowercase literals or
// go back through fromHex.
inline std::string toHex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

inline Bytes randomBytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    // One generator draw per byte, keeping its low 8 bits, so a fixed seed and the same sequence
    // of calls reproduce the same data.
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A source that hands out the same bytes on every call (a known k, or a broken generator).
struct FixedRandom {
    Bytes value;
    // Counts every request, including those that fail.
    int calls = 0;
    // The source carries a pointer to this object, so the object must stay in place and outlive
    // the source.
    ZULRandomSource source() { return ZULRandomSource{&FixedRandom::fill, this}; }
    static int fill(void* context, unsigned char* out, size_t n) {
        auto* self = static_cast<FixedRandom*>(context);
        self->calls++;
        // Returns before out is touched, and also keeps the modulo below from dividing by zero.
        if (self->value.empty()) return 0;  // a failing generator
        // A short value repeats to fill the request: AB CD asked for 5 bytes gives AB CD AB CD AB.
        for (size_t i = 0; i < n; ++i) out[i] = self->value[i % self->value.size()];
        return 1;
    }
};

// The key pair of the published SM2 examples.
inline const Bytes kExampleD = fromHex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
inline const Bytes kExampleX = fromHex("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020");
inline const Bytes kExampleY = fromHex("CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13");
inline const Bytes kExampleK = fromHex("59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21");
inline const Bytes kCurveN = fromHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");
inline const Bytes kCurveP = fromHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF");

struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// An OpenSSL SM2 key from our raw form; the private part is optional.
inline Pkey opensslKey(const Bytes& X, const Bytes& Y, const Bytes* d) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // 0x04 marks an uncompressed point; with 32-byte coordinates the encoding is 65 bytes.
    Bytes pub = {0x04};
    pub.insert(pub.end(), X.begin(), X.end());
    pub.insert(pub.end(), Y.begin(), Y.end());
    BIGNUM* priv = nullptr;
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    if (d != nullptr) {
        priv = BN_bin2bn(d->data(), static_cast<int>(d->size()), nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
    }
    // The builder refers to pub and priv by pointer until this call copies them, so both must
    // still be alive here.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1) {
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(priv);
    // Thrown only after the frees above, so a refused key leaks none of the OpenSSL objects.
    if (key == nullptr) throw std::runtime_error("OpenSSL refused the SM2 key");
    return Pkey(key);
}

// DER: a length, an INTEGER from a big-endian unsigned value, and the reverse.
inline void derLength(Bytes& out, size_t n) {
    // Below 128 the length is its own single byte; above that, 0x81 or 0x82 says how many length
    // bytes follow. 200 becomes 81 C8 and 300 becomes 82 01 2C. Lengths must fit in 16 bits.
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
}

// The length precedes the content, so nested structures are built inside out: the body first, then
// the SEQUENCE around it.
inline void derTagged(Bytes& out, uint8_t tag, const Bytes& content) {
    out.push_back(tag);
    derLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

inline Bytes derIntegerContent(std::span<const uint8_t> value) {
    // Stops at the last byte, so a zero value still encodes as one 00 byte.
    size_t i = 0;
    while (i + 1 < value.size() && value[i] == 0) ++i;
    Bytes c;
    // DER integers are signed; without the extra 00 a leading bit of 1 would read as negative. 00
    // 80 is stripped to 80 and then stored as 00 80.
    if (value[i] & 0x80) c.push_back(0);
    c.insert(c.end(), value.begin() + i, value.end());
    return c;
}

class DerReader {
public:
    explicit DerReader(std::span<const uint8_t> der) : der_(der) {}
    // Checks the expected tag, returns its content and moves past it, so calls must follow the
    // order of the fields. The result is a view into the input, which must outlive it.
    std::span<const uint8_t> next(uint8_t tag) {
        if (pos_ + 2 > der_.size() || der_[pos_] != tag) throw std::runtime_error("bad DER tag");
        pos_++;
        size_t n = der_[pos_++];
        if (n == 0x81) {
            n = byteAt(pos_++);
        } else if (n == 0x82) {
            n = size_t(byteAt(pos_)) << 8 | byteAt(pos_ + 1);
            pos_ += 2;
        } else if (n > 0x80) {
            throw std::runtime_error("DER length too long");
        }
        if (pos_ + n > der_.size()) throw std::runtime_error("DER truncated");
        auto content = der_.subspan(pos_, n);
        pos_ += n;
        return content;
    }
    // For a reader over a nested content, this is the end of that content and not of the whole
    // input.
    bool atEnd() const { return pos_ == der_.size(); }

private:
    uint8_t byteAt(size_t i) const {
        if (i >= der_.size()) throw std::runtime_error("DER truncated");
        return der_[i];
    }

    std::span<const uint8_t> der_;
    size_t pos_ = 0;
};

// Undoes derIntegerContent: drops the sign byte and restores the leading zeros DER removed. A
// 33-byte 00 FF... becomes 32 bytes, a 31-byte value gains one 00 in front, and zero becomes 32
// zero bytes.
inline Bytes unsigned32(std::span<const uint8_t> integer) {
    while (!integer.empty() && integer[0] == 0) integer = integer.subspan(1);
    if (integer.size() > 32) throw std::runtime_error("integer too long");
    Bytes out(32 - integer.size(), 0);
    out.insert(out.end(), integer.begin(), integer.end());
    return out;
}

// C1||C3||C2 -> SEQUENCE { INTEGER x1, INTEGER y1, OCTET STRING C3, OCTET STRING C2 }.
inline Bytes wrapCiphertext(const Bytes& raw) {
    // The raw form has no 0x04 point prefix: x1 is at 0, y1 at 32, C3 at 64 and C2 from 96 to the
    // end, so raw needs at least 96 bytes.
    std::span<const uint8_t> r(raw);
    Bytes body;
    derTagged(body, 0x02, derIntegerContent(r.subspan(0, 32)));
    derTagged(body, 0x02, derIntegerContent(r.subspan(32, 32)));
    derTagged(body, 0x04, Bytes(raw.begin() + 64, raw.begin() + 96));
    derTagged(body, 0x04, Bytes(raw.begin() + 96, raw.end()));
    Bytes out;
    derTagged(out, 0x30, body);
    return out;
}

inline Bytes unwrapCiphertext(const Bytes& der) {
    DerReader outer(der);
    auto seq = outer.next(0x30);
    DerReader in(seq);
    Bytes x = unsigned32(in.next(0x02));
    Bytes y = unsigned32(in.next(0x02));
    auto c3 = in.next(0x04);
    auto c2 = in.next(0x04);
    // x and y are back to 32 bytes each, which puts C3 at offset 64 again whatever their DER
    // lengths were.
    Bytes raw = x;
    raw.insert(raw.end(), y.begin(), y.end());
    raw.insert(raw.end(), c3.begin(), c3.end());
    raw.insert(raw.end(), c2.begin(), c2.end());
    return raw;
}

// r||s <-> SEQUENCE { INTEGER r, INTEGER s }.
inline Bytes wrapSignature(const Bytes& raw) {
    // Expects 64 raw bytes. The DER length varies with the values: with the top bit set in both r
    // and s, each INTEGER takes 35 bytes and the whole signature 72.
    std::span<const uint8_t> r(raw);
    Bytes body;
    derTagged(body, 0x02, derIntegerContent(r.subspan(0, 32)));
    derTagged(body, 0x02, derIntegerContent(r.subspan(32, 32)));
    Bytes out;
    derTagged(out, 0x30, body);
    return out;
}

inline Bytes unwrapSignature(const Bytes& der) {
    DerReader outer(der);
    DerReader in(outer.next(0x30));
    Bytes r = unsigned32(in.next(0x02));
    Bytes s = unsigned32(in.next(0x02));
    // The padding in unsigned32 keeps s at offset 32 even when r began with zero bytes.
    r.insert(r.end(), s.begin(), s.end());
    return r;
}

// A t_buf released at scope end.
struct Buf {
    t_buf* b;
    explicit Buf(int32_t capacity = 0) : b(t_buf_new(capacity)) {}
    ~Buf() { t_buf_free(b); }
    // A copy would release the same t_buf twice.
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    // Copies the contents, so the result stays valid after the Buf is gone.
    Bytes bytes() const { return Bytes(b->data, b->data + b->len); }
};

}  // namespace smtest
