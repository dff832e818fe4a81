// Epoch sizes and seeds against two independent sources, the largest-prime rule, the epoch
// search with its cache, and the currency rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "ethash.h"
#include "primes.h"
#include "vectors.h"

namespace {

std::array<uint8_t, 32> seed_of(int epoch) {
    std::array<uint8_t, 32> s;
    ethash_calculate_epoch_seed(epoch, s.data());
    return s;
}

std::array<uint8_t, 32> seed_from_hex(const char* hex) {
    std::array<uint8_t, 32> s{};
    const Bytes b = from_hex(hex);
    EXPECT_EQ(b.size(), s.size()) << hex;
    std::memcpy(s.data(), b.data(), std::min(b.size(), s.size()));
    return s;
}

// Byte sizes above 2^32 are exact in a double.
uint64_t json_u64(const cJSON* obj, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsNumber(item) ? static_cast<uint64_t>(item->valuedouble) : 0;
}

}  // namespace

TEST(EthashPrimes, LargestPrimeAtOrBelow) {
    struct Case {
        int n, prime;
    };
    for (const Case c : {Case{-5, 0}, {0, 0}, {1, 0}, {2, 2}, {3, 3}, {4, 3}, {9, 7}, {25, 23},
                         {262144, 262139}, {8388608, 8388593}, {2147483647, 2147483647},
                         {2147483646, 2147483629}}) {
        EXPECT_EQ(ethash_find_largest_prime(c.n), c.prime) << c.n;
    }
}

// Includes the last epoch whose sizes fit (32639: a light cache above 4 GiB, so its byte size
// needs 64 bits) and the out-of-range epochs, which give 0.
TEST(EthashEpoch, SizesMatchReference) {
    const CJsonPtr json = load_vectors("chfast-epoch-sizes.json");
    ASSERT_NE(json, nullptr);
    const cJSON* e;
    int checked = 0;
    cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(json.get(), "epochs")) {
        const int epoch = json_int(e, "epoch");
        const int light = ethash_calculate_light_cache_num_items(epoch);
        const int full = ethash_calculate_full_dataset_num_items(epoch);
        EXPECT_EQ(light, json_int(e, "light_cache_items_64B")) << epoch;
        EXPECT_EQ(full, json_int(e, "full_dataset_items_128B")) << epoch;
        EXPECT_EQ(get_light_cache_size(light), json_u64(e, "light_cache_size_bytes")) << epoch;
        EXPECT_EQ(get_full_dataset_size(full), json_u64(e, "full_dataset_size_bytes")) << epoch;
        ++checked;
    }
    EXPECT_GT(checked, 50);
    cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(json.get(), "out_of_range")) {
        const int epoch = json_int(e, "epoch");
        EXPECT_EQ(ethash_calculate_light_cache_num_items(epoch), 0) << epoch;
        EXPECT_EQ(ethash_calculate_full_dataset_num_items(epoch), 0) << epoch;
    }
}

TEST(EthashEpoch, SeedsAndSizesMatchIndependentImplementation) {
    const CJsonPtr json = load_vectors("independent.json");
    ASSERT_NE(json, nullptr);
    const cJSON* e;
    cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(json.get(), "epochs")) {
        const int epoch = json_int(e, "epoch");
        EXPECT_EQ(to_hex(seed_of(epoch).data(), 32), strip_0x(json_str(e, "seed"))) << epoch;
        EXPECT_EQ(ethash_calculate_light_cache_num_items(epoch), json_int(e, "light_cache_items_64B")) << epoch;
        EXPECT_EQ(ethash_calculate_full_dataset_num_items(epoch), json_int(e, "dataset_items_128B")) << epoch;
    }
}

// Seeds up to the last epochs, and the epoch search on the same seeds: found below 30000
// epochs, -1 beyond (the search gives up after 30000 tries).
TEST(EthashEpoch, SeedsAndEpochSearchOverReferenceSeeds) {
    const CJsonPtr json = load_vectors("chfast-epoch-seeds.json");
    ASSERT_NE(json, nullptr);
    ethash_epoch_search_cache cache;  // one search memory for the whole list, as the daemon keeps it
    const cJSON* e;
    cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(json.get(), "seeds")) {
        const int epoch = json_int(e, "epoch");
        const auto seed = seed_from_hex(json_str(e, "seed"));
        EXPECT_EQ(seed_of(epoch), seed) << epoch;
        EXPECT_EQ(ethash_find_epoch_number(&cache, seed.data()), epoch < ethash::num_tries ? epoch : -1) << epoch;
    }
}

// Out of range: the zero seed at once (the management host's epoch is only bounded here),
// and -1.
TEST(EthashEpoch, SeedOutOfRange) {
    for (const int epoch : {-1, ethash::max_seed_epoch + 1, INT32_MAX}) {
        std::array<uint8_t, 32> s;
        s.fill(0xA5);
        EXPECT_EQ(ethash_calculate_epoch_seed(epoch, s.data()), -1) << epoch;
        EXPECT_EQ(s, (std::array<uint8_t, 32>{})) << epoch;
    }
    std::array<uint8_t, 32> s;
    EXPECT_EQ(ethash_calculate_epoch_seed(ethash::max_seed_epoch, s.data()), 0);
}

TEST(EthashEpoch, SearchWithItsCache) {
    ethash_epoch_search_cache cache;
    // Zero seed: matches the initial cache.
    const std::array<uint8_t, 32> zero{};
    EXPECT_EQ(ethash_find_epoch_number(&cache, zero.data()), 0);

    // A full search fills the cache; the next epoch's seed is one hash away from it.
    EXPECT_EQ(ethash_find_epoch_number(&cache, seed_of(390).data()), 390);
    EXPECT_EQ(cache.epoch, 390);
    EXPECT_EQ(cache.seed, seed_of(390));
    EXPECT_EQ(ethash_find_epoch_number(&cache, seed_of(391).data()), 391);
    EXPECT_EQ(cache.epoch, 391);
    EXPECT_EQ(cache.seed, seed_of(391));
    // Going back searches again and leaves the cache on the epoch found.
    EXPECT_EQ(ethash_find_epoch_number(&cache, seed_of(17).data()), 17);
    EXPECT_EQ(cache.seed, seed_of(17));

    // The cache is trusted: a cache saying "epoch 5" for the seed of epoch 7 answers 5 for
    // that seed and 6 for the hash after it, without searching.
    cache.epoch = 5;
    cache.seed = seed_of(7);
    EXPECT_EQ(ethash_find_epoch_number(&cache, seed_of(7).data()), 5);
    EXPECT_EQ(ethash_find_epoch_number(&cache, seed_of(8).data()), 6);
}

TEST(EthashEpoch, SearchComparesOnlyTheFirstWord) {
    ethash_epoch_search_cache cache;
    auto seed = seed_of(3);
    std::memset(seed.data() + 4, 0xA5, seed.size() - 4);
    EXPECT_EQ(ethash_find_epoch_number(&cache, seed.data()), 3);

    // A first word that no epoch below 30000 starts with.
    std::array<uint8_t, 32> none{};
    none[0] = 0x01;
    none[1] = 0x02;
    none[2] = 0x03;
    none[3] = 0x04;
    EXPECT_EQ(ethash_find_epoch_number(&cache, none.data()), -1);
    EXPECT_EQ(cache.epoch, 3) << "a failed search keeps the cache";
}

TEST(EthashEpoch, BlockToEpoch) {
    EXPECT_EQ(get_epoch_number(0), 0);
    EXPECT_EQ(get_epoch_number(29999), 0);
    EXPECT_EQ(get_epoch_number(30000), 1);
    EXPECT_EQ(get_epoch_number(5000000), 166);
    EXPECT_EQ(get_epoch_number(-1), -1);
}

TEST(EthashEpoch, CurrencyRule) {
    struct Case {
        const char* currency;
        int pool_epoch, working, seed_epoch;
    };
    for (const Case c : {Case{"ETH", 390, 390, 390}, {"ETC", 390, 195, 390}, {"ETC", 391, 195, 390},
                         {"XMR", 390, 390, 390}, {"", 7, 7, 7}, {"ETH", -1, -1, -1}}) {
        const int working = ethash_working_epoch(c.pool_epoch, c.currency);
        EXPECT_EQ(working, c.working) << c.currency << " " << c.pool_epoch;
        EXPECT_EQ(ethash_seed_epoch(working, c.currency), c.seed_epoch) << c.currency;
    }
    EXPECT_EQ(ethash_seed_epoch(INT32_MAX / 2 + 1, "ETC"), -1);
}
