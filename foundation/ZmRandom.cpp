// Unpredictable bytes from the kernel.
#include "foundation/ZmRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

// Takes bytes from getrandom until the buffer is full, advancing past partial results and retrying
// interrupted calls; after any other failure std::random_device supplies only the bytes still
// missing, and its exception becomes EIO.
int zmFillRandom(void* buf, size_t size)
{
    auto* p = static_cast<unsigned char*>(buf);
    while (size > 0) {
        ssize_t n = getrandom(p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        size -= static_cast<size_t>(n);
    }
    if (size == 0) return 0;
    try {
        std::random_device device;
        for (; size > 0; --size) *p++ = static_cast<unsigned char>(device());
    } catch (...) {
        return EIO;
    }
    return 0;
}
