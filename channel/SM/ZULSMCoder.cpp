#include "channel/SM/ZULSMCoder.h"

#include "channel/SM/ZULSM2.h"
#include "channel/SM/ZULSM4.h"
#include "channel/SM/ZULSSLError.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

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

int sm4(bool encrypt, bool cbc, ZULBytes input, ZULBytes key, ZULBytes iv, ZULData* out) {
    if (key.size() < ZUL_SM4_KEY_LENGTH) return ZUL_ERR_LENGTH;
    if (!encrypt && (input.empty() || input.size() % ZUL_SM4_BLOCK_SIZE != 0)) return ZUL_ERR_LENGTH;
    zul_sm4_key_t schedule;
    zul_sm4_set_key(key.data(), &schedule);
    unsigned char chain[ZUL_SM4_BLOCK_SIZE] = {};
    if (cbc && !iv.empty()) std::memcpy(chain, iv.data(), std::min(iv.size(), sizeof chain));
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

int ZULSM4EncryptCBC(ZULBytes plaintext, ZULBytes key, ZULBytes iv, ZULData* ciphertext) {
    return sm4(true, true, plaintext, key, iv, ciphertext);
}

int ZULSM4DecryptCBC(ZULBytes ciphertext, ZULBytes key, ZULBytes iv, ZULData* plaintext) {
    return sm4(false, true, ciphertext, key, iv, plaintext);
}
