// Random and memory hooks of the SM library.
//
// Every random byte the library uses comes from the operating system's cryptographically secure
// generator (getrandom). The SM2 routines that draw scalars also come in a form that takes a
// `ZULRandomSource`, so that a caller can supply the bytes behind the scalar (for instance a
// known k to reproduce a published example); the plain forms use `ZULSystemRandomSource()`.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fills `n` bytes from the operating system's generator. Returns 0, or -1 when the generator fails.
int ZUL_sysrand(unsigned char* buffer, size_t n);

// Fill `n` bytes (nothing for n <= 0). Return 1 on success and 0 when the generator failed:
// a failed draw is never reported as random bytes.
int ZUL_RAND_bytes(unsigned char* buffer, int n);
int ZUL_RAND_priv_bytes(unsigned char* buffer, int n);
// Draws one byte and discards it; the system generator needs no seed.
void ZUL_RAND_seed(const void* buffer, int n);

// Zero-filled memory (none when memory is short or n is 0).
void* ZUL_zalloc(size_t n);
// Zeroes `n` bytes at `pointer` and frees them; nothing for none.
void ZUL_clear_free(void* pointer, size_t n);

// A source of random bytes. `fill` writes `n` bytes to `out` and returns 1, or 0 on failure.
// It may be called several times in one operation (each SM2 scalar is drawn from 32 bytes and
// drawn again when the candidate is out of range). Must be safe to call from the calling thread.
typedef struct ZULRandomSource {
    int (*fill)(void* context, unsigned char* out, size_t n);
    void* context;
} ZULRandomSource;

// The operating system's generator as a source.
const ZULRandomSource* ZULSystemRandomSource(void);

#ifdef __cplusplus
}
#endif
