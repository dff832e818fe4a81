// The Keccak-f[1600] permutation.
#pragma once

#include <cstdint>

// Permutes the 25 lanes in place (lane index x + 5y, 24 rounds).
void ethash_keccakf1600(uint64_t state[25]);
