/*
 * Keeps growable byte buffers whose content is followed by a zero byte, and converts between hex
 * text and bytes. A writer first calls t_buf_resize, which guarantees room for the new bytes and
 * that zero byte, then stores the bytes, then sets len, then puts the zero byte at the new end.
 * Storage comes zero-filled from ZUL_zalloc and goes back through ZUL_clear_free, so a block that
 * is outgrown or released leaves no content behind in freed memory.
 */
#include "channel/SM/ZULBuffer.h"

#include "channel/SM/ZULBufferPrivate.h"
#include "channel/SM/ZULRand.h"
#include "channel/SM/ZULSSLError.h"

#include <cstring>

namespace zul {

// The source must not lie inside this buffer's own storage, because a growing resize frees the old
// block before the copy runs.
int bufferAppend(t_buf* buffer, const void* bytes, size_t n) {
    if (buffer == nullptr) return ZUL_ERR_NO_OUTPUT;
    int rc = t_buf_resize(buffer, n);
    if (rc != 0) return rc;
    if (n > 0) {
        if (bytes != nullptr) {
            std::memcpy(buffer->data + buffer->len, bytes, n);
        } else {
            std::memset(buffer->data + buffer->len, 0, n);
        }
    }
    // The cast and the sum cannot overflow: t_buf_resize has already refused any len + n + 1 above
    // INT32_MAX - 3.
    buffer->len += static_cast<int32_t>(n);
    buffer->data[buffer->len] = 0;
    return ZUL_OK;
}

// The size is kept even when the allocation fails; ok() tells a failure from an empty scratch by a
// non-zero size with no pointer.
Scratch::Scratch(size_t n) : n_(n) {
    if (n > 0) p_ = static_cast<unsigned char*>(ZUL_zalloc(n));
}

Scratch::~Scratch() {
    ZUL_clear_free(p_, n_);
}

bool equalConstTime(const unsigned char* a, const unsigned char* b, size_t n) {
    unsigned char diff = 0;
    // Differences are collected over all n bytes with no early exit, so the running time does not
    // show where the strings part.
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace zul

extern "C" t_buf* t_buf_new(int32_t capacity) {
    t_buf* buffer = static_cast<t_buf*>(ZUL_zalloc(sizeof(t_buf)));
    if (buffer == nullptr) return nullptr;
    if (capacity > 0) {
        // Computed in 64 bits so that a capacity near INT32_MAX cannot overflow before the range
        // test. A capacity of 1 gives 5 & ~3 = 4, and 4 gives 8, so at least one spare byte
        // remains for the trailing zero.
        int64_t cap = (static_cast<int64_t>(capacity) + 4) & ~int64_t{3};
        if (cap > INT32_MAX) {
            ZUL_clear_free(buffer, sizeof(t_buf));
            return nullptr;
        }
        buffer->data = static_cast<unsigned char*>(ZUL_zalloc(static_cast<size_t>(cap)));
        if (buffer->data == nullptr) {
            ZUL_clear_free(buffer, sizeof(t_buf));
            return nullptr;
        }
        buffer->cap = static_cast<int32_t>(cap);
    }
    return buffer;
}

extern "C" void t_buf_free(t_buf* buffer) {
    if (buffer == nullptr) return;
    // A negative capacity would turn into a huge size_t and make the wipe run far past the block,
    // hence the test.
    ZUL_clear_free(buffer->data, buffer->cap > 0 ? static_cast<size_t>(buffer->cap) : 0);
    ZUL_clear_free(buffer, sizeof(t_buf));
}

extern "C" int t_buf_resize(t_buf* buffer, size_t extra) {
    if (buffer == nullptr) return ZUL_OK;
    if (buffer->len < 0 || buffer->cap < 0 || buffer->len > buffer->cap) return ZUL_ERR_MEMORY;
    // Room for the new bytes and the trailing zero byte.
    uint64_t need = static_cast<uint64_t>(buffer->len) + extra + 1;
    // The limit on extra comes first because the sum above may have wrapped for a huge value. The
    // margin of 3 keeps len + extra + 4 within int32_t for the new capacity.
    if (extra > static_cast<size_t>(INT32_MAX) || need > static_cast<uint64_t>(INT32_MAX) - 3) {
        return ZUL_ERR_MEMORY;
    }
    // The need is at least 1, so a buffer with no storage is given some even for extra = 0; after
    // success callers can write data[len] without a null test.
    if (need <= static_cast<uint64_t>(buffer->cap)) return ZUL_OK;
    // With len 5 and extra 3 the need is 9 and the capacity becomes 12 & ~3 = 12.
    size_t cap = static_cast<size_t>((static_cast<uint64_t>(buffer->len) + extra + 4) & ~uint64_t{3});
    // A new block is filled and the old one wiped, since realloc could move the data and free the
    // old copy unwiped.
    unsigned char* grown = static_cast<unsigned char*>(ZUL_zalloc(cap));
    if (grown == nullptr) return ZUL_ERR_MEMORY;
    if (buffer->data != nullptr && buffer->len > 0) {
        std::memcpy(grown, buffer->data, static_cast<size_t>(buffer->len));
    }
    ZUL_clear_free(buffer->data, static_cast<size_t>(buffer->cap));
    buffer->data = grown;
    buffer->cap = static_cast<int32_t>(cap);
    return ZUL_OK;
}

extern "C" int hex_str_to_buf(const char* hex, unsigned char* out, size_t n) {
    if (n == 0) return ZUL_OK;
    if (hex == nullptr || out == nullptr) return ZUL_ERR_MISSING_INPUT;
    for (size_t i = 0; i < n; ++i) {
        // Exactly 2n characters are read with no look for a terminator, so the caller must supply
        // them; "4G" becomes 0x40.
        int hi = zul::hexValue(hex[2 * i]);
        int lo = zul::hexValue(hex[2 * i + 1]);
        out[i] = static_cast<unsigned char>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
    }
    return ZUL_OK;
}

extern "C" int ZulHexToSm2Key(const char* hex, unsigned char out32[32]) {
    if (hex == nullptr || out32 == nullptr) return ZUL_ERR_MISSING_INPUT;
    // strnlen stops at the terminator, so a short string is not read past its end. The digits are
    // all checked before conversion, which leaves out32 untouched on an error.
    if (strnlen(hex, 64) < 64) return ZUL_ERR_HEX_KEY;
    for (int i = 0; i < 64; ++i) {
        if (zul::hexValue(hex[i]) < 0) return ZUL_ERR_HEX_KEY;
    }
    return hex_str_to_buf(hex, out32, 32);
}

extern "C" int QelBufferHexStrToByte(t_buf* buffer, const char* text, size_t length) {
    if (buffer == nullptr) return ZUL_ERR_NO_OUTPUT;
    // The reset comes before the remaining checks, so a later error leaves an empty buffer rather
    // than stale content.
    buffer->len = 0;
    if (buffer->data != nullptr) buffer->data[0] = 0;
    if (text == nullptr && length > 0) return ZUL_ERR_MISSING_INPUT;
    size_t pairs = 0;
    // Counting first gives the exact size to reserve. For "1A2G" the second pair fails, pairs is 1
    // and the result is the single byte 0x1A.
    while (pairs < length / 2 && zul::hexValue(text[2 * pairs]) >= 0 && zul::hexValue(text[2 * pairs + 1]) >= 0) {
        ++pairs;
    }
    int rc = t_buf_resize(buffer, pairs);
    if (rc != 0) return rc;
    for (size_t i = 0; i < pairs; ++i) {
        buffer->data[i] = static_cast<unsigned char>((zul::hexValue(text[2 * i]) << 4) | zul::hexValue(text[2 * i + 1]));
    }
    buffer->len = static_cast<int32_t>(pairs);
    buffer->data[buffer->len] = 0;
    return ZUL_OK;
}

extern "C" int QelBufferByteToHexStr(t_buf* buffer, const unsigned char* bytes, size_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    if (buffer == nullptr) return ZUL_ERR_NO_OUTPUT;
    buffer->len = 0;
    if (buffer->data != nullptr) buffer->data[0] = 0;
    if (bytes == nullptr && length > 0) return ZUL_ERR_MISSING_INPUT;
    // Keeps 2 * length within int32_t, and the multiplication from wrapping.
    if (length > static_cast<size_t>(INT32_MAX) / 2) return ZUL_ERR_MEMORY;
    int rc = t_buf_resize(buffer, 2 * length);
    if (rc != 0) return rc;
    for (size_t i = 0; i < length; ++i) {
        buffer->data[2 * i] = static_cast<unsigned char>(kDigits[bytes[i] >> 4]);
        buffer->data[2 * i + 1] = static_cast<unsigned char>(kDigits[bytes[i] & 0x0F]);
    }
    buffer->len = static_cast<int32_t>(2 * length);
    buffer->data[buffer->len] = 0;
    return ZUL_OK;
}
