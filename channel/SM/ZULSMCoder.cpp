/*
 * Checks sizes, then runs the SM2 and SM4 routines over byte views and hands back vectors. The
 * split SM2 coders and the SM4 helper work in local vectors that reach the caller after success,
 * while the joined SM2 forms go through a t_buf owned by a unique_ptr. The SM4 entry points share
 * one thread-local key schedule through scheduleFor, which reads 16 key bytes without looking at
 * the size, so the key length has to be checked before it is called. Allocation exceptions raised
 * inside guarded come back as ZUL_ERR_MEMORY.
 */
#include "channel/SM/ZULSMCoder.h"

#include "channel/SM/ZULSM2.h"
#include "channel/SM/ZULSM4.h"
#include "channel/SM/ZULSSLError.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/crypto.h>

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
    // Runs on an error return and on an exception as well, so a rejected decryption leaves no
    // partial plaintext in this vector's memory.
    ~Wiped() {
        if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
    }
};

// Runs the body and turns a failed vector allocation into a result code; length_error is what a
// vector throws when asked for more than max_size().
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

// The key schedule of the thread's last SM4 key: the channel's session key serves envelope after
// envelope, so it is built once per key rather than for every body. Wiped when the thread ends.
struct KeptSchedule {
    unsigned char key[ZUL_SM4_KEY_LENGTH] = {};
    zul_sm4_key_t schedule{};
    // False until the first key is stored, so the initial contents of key are not taken for a
    // cached key.
    bool set = false;
    ~KeptSchedule() {
        explicit_bzero(key, sizeof key);
        explicit_bzero(&schedule, sizeof schedule);
    }
};

// The returned reference points into thread-local storage and is overwritten when the same thread
// passes a different key, so use it before the next call.
const zul_sm4_key_t& scheduleFor(ZULBytes key) {
    thread_local KeptSchedule kept;
    if (!kept.set || CRYPTO_memcmp(kept.key, key.data(), ZUL_SM4_KEY_LENGTH) != 0) {
        zul_sm4_set_key(key.data(), &kept.schedule);
        std::memcpy(kept.key, key.data(), ZUL_SM4_KEY_LENGTH);
        kept.set = true;
    }
    return kept.schedule;
}

// Beyond this the block routines' 32-bit buffers are out of reach (the limit of t_buf).
constexpr size_t kMaxInput = static_cast<size_t>(INT32_MAX) - 2 * ZUL_SM4_BLOCK_SIZE;

int sm4(bool encrypt, bool cbc, ZULBytes input, ZULBytes key, ZULBytes iv, ZULData* out) {
    if (key.size() < ZUL_SM4_KEY_LENGTH) return ZUL_ERR_LENGTH;
    // Encryption accepts empty input and yields one block of padding; a ciphertext therefore has
    // at least that block, and an empty one is refused.
    if (!encrypt && (input.empty() || input.size() % ZUL_SM4_BLOCK_SIZE != 0)) return ZUL_ERR_LENGTH;
    if (input.size() > kMaxInput) return ZUL_ERR_MEMORY;
    unsigned char chain[ZUL_SM4_BLOCK_SIZE] = {};
    // A short IV leaves the tail of chain zero, a longer one is cut to 16 bytes, and an empty view
    // is skipped because its pointer may be null.
    if (cbc && !iv.empty()) std::memcpy(chain, iv.data(), std::min(iv.size(), sizeof chain));
    const zul_sm4_key_t& schedule = scheduleFor(key);
    // Straight into the result: no buffer of the library in between.
    return guarded([&]() -> int {
        if (encrypt) {
            // Room for the pad: 5 bytes give 0 + 16 = 16, and 16 bytes give 16 + 16 = 32.
            ZULData result(input.size() / ZUL_SM4_BLOCK_SIZE * ZUL_SM4_BLOCK_SIZE + ZUL_SM4_BLOCK_SIZE);
            zul_sm4_encrypt_into(&schedule, cbc ? chain : nullptr, input.data(), input.size(), result.data());
            // Assigned last, once the input has been read completely, so out may be the very
            // vector that input views.
            if (out != nullptr) *out = std::move(result);
        } else {
            ZULData result(input.size());
            zul_sm4_decrypt_into(&schedule, cbc ? chain : nullptr, input.data(), input.size(), result.data());
            // Shrinks to the plaintext: a 32-byte result ending in four bytes of value 4 becomes
            // 28 bytes.
            result.resize(zul_sm4_unpadded_length(result.data(), result.size()));
            if (out != nullptr) *out = std::move(result);
        }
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
        // Copied rather than moved, so plain keeps the bytes until its destructor wipes them.
        if (plaintext != nullptr) *plaintext = plain.bytes;
        return ZUL_OK;
    });
}

int ZULSM2EncryptEx(ZULBytes plaintext, ZULBytes publicKey, ZULData* ciphertext) {
    if (publicKey.size() < 64) return ZUL_ERR_LENGTH;
    // Keeps the sum with the 96 bytes of C1 and C3 within int32_t, which the cast below relies on.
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
    if (data.size() > kMaxInput) return ZUL_ERR_MEMORY;
    // Not wrapped in guarded, since the resize below can only shorten the vector. The checks above
    // come before the first write, which keeps refused input intact.
    zul_sm4_decrypt_into(&scheduleFor(key), nullptr, data.data(), data.size(), data.data());
    data.resize(zul_sm4_unpadded_length(data.data(), data.size()));
    return ZUL_OK;
}

int ZULSM4EncryptCBC(ZULBytes plaintext, ZULBytes key, ZULBytes iv, ZULData* ciphertext) {
    return sm4(true, true, plaintext, key, iv, ciphertext);
}

int ZULSM4DecryptCBC(ZULBytes ciphertext, ZULBytes key, ZULBytes iv, ZULData* plaintext) {
    return sm4(false, true, ciphertext, key, iv, plaintext);
}
