// Unpredictable bytes for secrets (session ids, challenges, the supersede token).
#pragma once

#include <cstddef>

// Fills buf with size bytes from the kernel's random source, else (an old kernel without
// getrandom) from the library's non-deterministic source. 0, or an errno when neither gave
// them. Any thread.
int zmFillRandom(void* buf, size_t size);
