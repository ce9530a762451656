/*
 * Draws random bytes from the kernel and hands out memory that starts zeroed and is wiped before
 * release. ZUL_sysrand makes the getrandom call, and the other random functions go through it,
 * turning its 0 or -1 into 1 or 0.
 */
#include "channel/SM/ZULRand.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int ZUL_sysrand(unsigned char* buffer, size_t n) {
    if (n == 0) return 0;
    if (buffer == nullptr) return -1;
    size_t done = 0;
    while (done < n) {
        // getrandom may deliver fewer bytes than asked, so each pass continues after the bytes
        // already filled; a call interrupted by a signal is repeated.
        ssize_t got = getrandom(buffer + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(got);
    }
    return 0;
}

extern "C" int ZUL_RAND_bytes(unsigned char* buffer, int n) {
    // Tested before the cast, where a negative count would become a huge size_t.
    if (n <= 0) return 1;
    return ZUL_sysrand(buffer, static_cast<size_t>(n)) == 0 ? 1 : 0;
}

extern "C" int ZUL_RAND_priv_bytes(unsigned char* buffer, int n) {
    return ZUL_RAND_bytes(buffer, n);
}

extern "C" void ZUL_RAND_seed(const void*, int) {
    unsigned char discard = 0;
    (void)ZUL_sysrand(&discard, 1);
}

extern "C" void* ZUL_zalloc(size_t n) {
    if (n == 0) return nullptr;
    return std::calloc(1, n);
}

extern "C" void ZUL_clear_free(void* pointer, size_t n) {
    if (pointer == nullptr) return;
    // explicit_bzero: a wipe the compiler cannot drop although the memory is freed next.
    explicit_bzero(pointer, n);
    std::free(pointer);
}

namespace {
int systemFill(void*, unsigned char* out, size_t n) {
    return ZUL_sysrand(out, n) == 0 ? 1 : 0;
}
const ZULRandomSource kSystemSource = {systemFill, nullptr};
}  // namespace

extern "C" const ZULRandomSource* ZULSystemRandomSource(void) {
    return &kSystemSource;
}
