// Word operations of Keccak and of the Ethash mix.
#pragma once

#include <cstdint>

namespace ethash_bits {

constexpr uint64_t rotl64(uint64_t x, unsigned n) {
    return (x << (n & 63)) | (x >> ((64 - n) & 63));
}

constexpr uint32_t fnv_prime = 0x01000193;

// The FNV-1 step of the dataset and hashimoto mixes (not FNV-1a).
constexpr uint32_t fnv1(uint32_t u, uint32_t v) {
    return (u * fnv_prime) ^ v;
}

}  // namespace ethash_bits
