// Little-endian loads and stores of the words that Keccak and the dataset work on.
// Bytes are converted where they are loaded; memcpy keeps unaligned data legal.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace ethash_le {

template <typename T>
constexpr T to_native(T value) {
    if constexpr (std::endian::native == std::endian::little) {
        return value;
    } else if constexpr (sizeof(T) == 8) {
        return __builtin_bswap64(value);
    } else {
        return __builtin_bswap32(value);
    }
}

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return to_native(v);
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return to_native(v);
}

inline void store32(uint8_t* p, uint32_t v) {
    v = to_native(v);
    std::memcpy(p, &v, sizeof(v));
}

inline void store64(uint8_t* p, uint64_t v) {
    v = to_native(v);
    std::memcpy(p, &v, sizeof(v));
}

}  // namespace ethash_le
