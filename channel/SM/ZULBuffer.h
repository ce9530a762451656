// The SM library's growable byte buffer and its hex helpers.
//
// A `t_buf` owns its storage. Every routine that writes into a buffer appends after the current
// length and leaves one zero byte after the new end (not counted in the length), so the capacity
// always stays greater than the length once anything has been written.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct t_buf {
    unsigned char* data;  // owned; none while the capacity is 0
    int32_t len;
    int32_t cap;          // a multiple of 4
} t_buf;

// A new empty buffer with capacity n + 4 rounded down to a multiple of 4 for n > 0, and no
// storage for n <= 0. None when memory is short.
t_buf* t_buf_new(int32_t capacity);
// Wipes and releases the storage and the buffer; nothing for none.
void t_buf_free(t_buf* buffer);
// Makes room for `extra` more bytes after the current length plus the trailing zero byte. When
// the buffer must grow, the new capacity is length + extra + 4 rounded down to a multiple of 4.
// Returns 0, or -4 when memory is short or the size would not fit (the old storage stays).
// A missing buffer is left alone and 0 is returned.
int t_buf_resize(t_buf* buffer, size_t extra);

// Converts 2n hex digits to n bytes. The digits are not validated: any other character counts as 0.
int hex_str_to_buf(const char* hex, unsigned char* out, size_t n);
// The first 64 characters of `hex` as a 32-byte key. -5 for a missing argument, -19 when the text
// is shorter than 64 characters or one of the 64 is not a hex digit.
int ZulHexToSm2Key(const char* hex, unsigned char out32[32]);

// Resets the buffer's length to 0, converts pairs of hex digits (0-9, A-F, a-f) from the first
// `length` characters of `text` and stops at the first pair holding any other character; an odd
// last character is ignored. Returns 0, -4 (memory), -5 (text missing) or -7 (buffer missing).
int QelBufferHexStrToByte(t_buf* buffer, const char* text, size_t length);
// Resets the buffer's length to 0 and writes two upper-case hex digits per byte, then a zero byte.
int QelBufferByteToHexStr(t_buf* buffer, const unsigned char* bytes, size_t length);

#ifdef __cplusplus
}
#endif
