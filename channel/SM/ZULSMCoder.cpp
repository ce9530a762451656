#include "channel/SM/ZULSMCoder.h"

#include "channel/SM/ZULSM2.h"
#include "channel/SM/ZULSM4.h"
#include "channel/SM/ZULSSLError.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace {

struct BufferDeleter {
    void operator()(t_buf* b) const { t_buf_free(b); }
};
using Buffer = std::unique_ptr<t_buf, BufferDeleter>;

// Copies the buffer's content to `out` when there is one.
void handOut(const t_buf* buffer, ZULData* out) {
    if (out == nullptr) return;
    out->assign(buffer->data, buffer->data + buffer->len);
}

// Wipes a vector's content before it goes away.
struct Wiped {
    ZULData bytes;
    explicit Wiped(size_t n) : bytes(n) {}
    ~Wiped() {
        if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
    }
};

template <typename F>
int guarded(F&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return ZUL_ERR_MEMORY;
    } catch (const std::length_error&) {
        return ZUL_ERR_MEMORY;
    }
}

// The own-code path: the key schedule of this library and its padded block routines.
int sm4Own(bool encrypt, bool cbc, ZULBytes input, ZULBytes key, const unsigned char* chain, ZULData* out) {
    zul_sm4_key_t schedule;
    zul_sm4_set_key(key.data(), &schedule);
    Buffer buffer(t_buf_new(static_cast<int32_t>(std::min<size_t>(input.size() + ZUL_SM4_BLOCK_SIZE, INT32_MAX - 4))));
    int rc;
    if (!buffer) {
        rc = ZUL_ERR_NO_OUTPUT;
    } else if (encrypt) {
        rc = cbc ? zul_sm4_encrypt_cbc(&schedule, chain, input.data(), input.size(), buffer.get())
                 : zul_sm4_encrypt_ecb(&schedule, input.data(), input.size(), buffer.get());
    } else {
        rc = cbc ? zul_sm4_decrypt_cbc(&schedule, chain, input.data(), input.size(), buffer.get())
                 : zul_sm4_decrypt_ecb(&schedule, input.data(), input.size(), buffer.get());
    }
    explicit_bzero(&schedule, sizeof schedule);
    if (rc != 0) return rc;
    return guarded([&]() -> int {
        handOut(buffer.get(), out);
        return ZUL_OK;
    });
}

#ifndef OPENSSL_NO_SM4
// libcrypto's SM4, fetched once for the process; null when the provider lacks it.
struct EvpSm4Ciphers {
    EVP_CIPHER* ecb = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
    EVP_CIPHER* cbc = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
    ~EvpSm4Ciphers() {
        EVP_CIPHER_free(ecb);
        EVP_CIPHER_free(cbc);
    }
};

const EvpSm4Ciphers& evpSm4Ciphers() {
    static const EvpSm4Ciphers ciphers;
    return ciphers;
}

// One cipher context per thread, kept from call to call and re-keyed by each (its key schedule
// stays until the next call or the thread's end, like the caller's own copy of the key).
struct EvpContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~EvpContext() { EVP_CIPHER_CTX_free(ctx); }
};

EVP_CIPHER_CTX* threadContext() {
    thread_local EvpContext context;
    return context.ctx;
}

// The PKCS#7 rule of this library's decryption: a valid pad is removed, anything else is kept.
size_t unpaddedLength(const uint8_t* plain, size_t length) {
    unsigned char b = plain[length - 1];
    if (b < 1 || b > 16) return length;
    for (size_t i = length - b; i < length; ++i)
        if (plain[i] != b) return length;
    return length - b;
}

// The cipher over `length` bytes of `input` into `output`, which has room for them and one more
// block and may be `input` itself: the bytes written (encryption pads, decryption leaves the pad
// in place), or -1 when libcrypto cannot do it here (no SM4, no context, a call refused) and the
// own code must.
long evpCrypt(bool encrypt, bool cbc, const uint8_t* input, size_t length, ZULBytes key, const unsigned char* chain,
              uint8_t* output) {
    const EVP_CIPHER* cipher = cbc ? evpSm4Ciphers().cbc : evpSm4Ciphers().ecb;
    EVP_CIPHER_CTX* ctx = threadContext();
    if (cipher == nullptr || ctx == nullptr) return -1;
    int n = 0, m = 0;
    const unsigned char* iv = cbc ? chain : nullptr;
    int ok = encrypt ? EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv, nullptr)
                     : EVP_DecryptInit_ex2(ctx, cipher, key.data(), iv, nullptr);
    // Decryption keeps the pad to apply this library's own rule to it.
    ok = ok && EVP_CIPHER_CTX_set_padding(ctx, encrypt ? 1 : 0);
    if (ok && length > 0)
        ok = encrypt ? EVP_EncryptUpdate(ctx, output, &n, input, int(length))
                     : EVP_DecryptUpdate(ctx, output, &n, input, int(length));
    if (ok) ok = encrypt ? EVP_EncryptFinal_ex(ctx, output + n, &m) : EVP_DecryptFinal_ex(ctx, output + n, &m);
    if (!ok) {
        ERR_clear_error();
        return -1;
    }
    return long(n) + m;
}

// The coder's work through libcrypto: true with *rc set when it was done, false when the own
// code must do it.
bool sm4Evp(bool encrypt, bool cbc, ZULBytes input, ZULBytes key, const unsigned char* chain, ZULData* out, int* rc) {
    constexpr int kNotDone = 1;
    *rc = guarded([&]() -> int {
        const size_t expected = encrypt ? input.size() + ZUL_SM4_BLOCK_SIZE - input.size() % ZUL_SM4_BLOCK_SIZE
                                        : input.size();
        ZULData result(expected);
        long written = evpCrypt(encrypt, cbc, input.data(), input.size(), key, chain, result.data());
        if (written < 0 || size_t(written) != expected) return kNotDone;
        if (!encrypt) result.resize(unpaddedLength(result.data(), result.size()));
        if (out != nullptr) *out = std::move(result);
        return ZUL_OK;
    });
    return *rc != kNotDone;
}
#endif

int sm4(bool encrypt, bool cbc, ZULBytes input, ZULBytes key, ZULBytes iv, ZULData* out) {
    if (key.size() < ZUL_SM4_KEY_LENGTH) return ZUL_ERR_LENGTH;
    if (!encrypt && (input.empty() || input.size() % ZUL_SM4_BLOCK_SIZE != 0)) return ZUL_ERR_LENGTH;
    unsigned char chain[ZUL_SM4_BLOCK_SIZE] = {};
    if (cbc && !iv.empty()) std::memcpy(chain, iv.data(), std::min(iv.size(), sizeof chain));
#ifndef OPENSSL_NO_SM4
    int rc = 0;
    // libcrypto takes an int length; what is longer is left to the own code and its limits.
    if (input.size() <= static_cast<size_t>(INT32_MAX) - 2 * ZUL_SM4_BLOCK_SIZE && sm4Evp(encrypt, cbc, input, key, chain, out, &rc)) return rc;
#endif
    return sm4Own(encrypt, cbc, input, key, chain, out);
}

}  // namespace

int ZULSM2Encrypt(ZULBytes plaintext, ZULBytes X, ZULBytes Y, ZULData* C1, ZULData* C3, ZULData* C2) {
    if (X.size() < 32 || Y.size() < 32) return ZUL_ERR_LENGTH;
    return guarded([&]() -> int {
        ZULData c1(64), c3(32), c2(plaintext.size());
        int rc = zul_sm2_encrypt(plaintext.data(), plaintext.size(), X.data(), Y.data(), c1.data(), c3.data(),
                                 c2.data());
        if (rc != 0) return rc;
        if (C1 != nullptr) *C1 = std::move(c1);
        if (C3 != nullptr) *C3 = std::move(c3);
        if (C2 != nullptr) *C2 = std::move(c2);
        return ZUL_OK;
    });
}

int ZULSM2Decrypt(ZULBytes C1, ZULBytes C3, ZULBytes C2, ZULBytes privateKey, ZULData* plaintext) {
    if (C1.size() < 64 || C3.size() < 32 || privateKey.size() < 32) return ZUL_ERR_LENGTH;
    return guarded([&]() -> int {
        Wiped plain(C2.size());
        int rc = zul_sm2_decrypt(C1.data(), C3.data(), C2.data(), C2.size(), privateKey.data(), plain.bytes.data());
        if (rc != 0) return rc;
        if (plaintext != nullptr) *plaintext = plain.bytes;
        return ZUL_OK;
    });
}

int ZULSM2EncryptEx(ZULBytes plaintext, ZULBytes publicKey, ZULData* ciphertext) {
    if (publicKey.size() < 64) return ZUL_ERR_LENGTH;
    if (plaintext.size() > static_cast<size_t>(INT32_MAX) - 100) return ZUL_ERR_MEMORY;
    Buffer buffer(t_buf_new(static_cast<int32_t>(ZUL_SM2_CIPHERTEXT_OVERHEAD + plaintext.size())));
    if (!buffer) return ZUL_ERR_NO_OUTPUT;
    int rc = ZulSm2Encrypt(plaintext.data(), plaintext.size(), publicKey.data(), publicKey.data() + 32, buffer.get());
    if (rc != 0) return rc;
    return guarded([&]() -> int {
        handOut(buffer.get(), ciphertext);
        return ZUL_OK;
    });
}

int ZULSM2DecryptEx(ZULBytes ciphertext, ZULBytes privateKey, ZULData* plaintext) {
    if (privateKey.size() < 32) return ZUL_ERR_LENGTH;
    if (ciphertext.size() < ZUL_SM2_CIPHERTEXT_OVERHEAD) return ZUL_ERR_LENGTH;
    Buffer buffer(t_buf_new(static_cast<int32_t>(std::min<size_t>(ciphertext.size(), INT32_MAX - 4))));
    if (!buffer) return ZUL_ERR_NO_OUTPUT;
    int rc = ZulSm2Decrypt(ciphertext.data(), ciphertext.size(), privateKey.data(), buffer.get());
    if (rc != 0) return rc;
    return guarded([&]() -> int {
        handOut(buffer.get(), plaintext);
        return ZUL_OK;
    });
}

int ZULSM4EncryptECB(ZULBytes plaintext, ZULBytes key, ZULData* ciphertext) {
    return sm4(true, false, plaintext, key, {}, ciphertext);
}

int ZULSM4DecryptECB(ZULBytes ciphertext, ZULBytes key, ZULData* plaintext) {
    return sm4(false, false, ciphertext, key, {}, plaintext);
}

int ZULSM4DecryptECBInPlace(ZULData& data, ZULBytes key) {
    if (key.size() < ZUL_SM4_KEY_LENGTH) return ZUL_ERR_LENGTH;
    if (data.empty() || data.size() % ZUL_SM4_BLOCK_SIZE != 0) return ZUL_ERR_LENGTH;
#ifndef OPENSSL_NO_SM4
    if (evpSm4Ciphers().ecb != nullptr && threadContext() != nullptr &&
        data.size() <= static_cast<size_t>(INT32_MAX) - 2 * ZUL_SM4_BLOCK_SIZE) {
        // libcrypto refuses nothing here but memory; the bytes may be partly decrypted then.
        if (evpCrypt(false, false, data.data(), data.size(), key, nullptr, data.data()) != long(data.size()))
            return ZUL_ERR_MEMORY;
        data.resize(unpaddedLength(data.data(), data.size()));
        return ZUL_OK;
    }
#endif
    ZULData plain;
    int rc = sm4Own(false, false, data, key, nullptr, &plain);
    if (rc == ZUL_OK) data = std::move(plain);
    return rc;
}

int ZULSM4EncryptCBC(ZULBytes plaintext, ZULBytes key, ZULBytes iv, ZULData* ciphertext) {
    return sm4(true, true, plaintext, key, iv, ciphertext);
}

int ZULSM4DecryptCBC(ZULBytes ciphertext, ZULBytes key, ZULBytes iv, ZULData* plaintext) {
    return sm4(false, true, ciphertext, key, iv, plaintext);
}
