#include "primes.h"

#include <cstdint>

namespace {

// n is odd and > 1: no odd divisor d with d * d <= n.
bool is_odd_prime(int n) {
    // d * d is computed in 64 bits: near INT32_MAX a 32-bit square would overflow.
    for (int64_t d = 3; d * d <= n; d += 2) {
        if (n % d == 0) return false;
    }
    return true;
}

}  // namespace

int ethash_find_largest_prime(int n) {
    if (n <= 1) return 0;
    if (n == 2) return 2;
    if (n % 2 == 0) --n;
    while (!is_odd_prime(n)) n -= 2;
    return n;
}
