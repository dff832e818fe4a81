// Keccak-256 and Keccak-512 as Ethereum uses them: the original Keccak padding (domain byte
// 0x01 ... 0x80), not the SHA-3 one. Outputs are the bytes of the state lanes, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

void ethash_keccak256(const uint8_t* data, size_t size, uint8_t out[32]);
void ethash_keccak512(const uint8_t* data, size_t size, uint8_t out[64]);

// Single-block forms of the two sizes Ethash hashes most (seed chain and light cache).
void ethash_keccak256_32(const uint8_t in[32], uint8_t out[32]);
void ethash_keccak512_64(const uint8_t in[64], uint8_t out[64]);
