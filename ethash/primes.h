// Largest prime not above a bound: the Ethash light-cache and dataset item counts.
#pragma once

// The largest prime <= n; 0 when n <= 1.
int ethash_find_largest_prime(int n);
