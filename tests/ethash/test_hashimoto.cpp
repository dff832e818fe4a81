// Light hashimoto against the independent results of epochs 0 and 1, and a nonce search over
// a tiny dataset from a mock light cache.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ethash.h"
#include "vectors.h"

namespace {

// The mix and final result of one hash, each as 64 lower-case hex characters.
struct Hash {
    std::string mix, result;
};

Hash light_hash(const Bytes& cache, int dataset_items, const Bytes& header, uint64_t nonce) {
    std::array<uint8_t, 32> mix, result;
    // The items are computed on demand from the light cache, and dataset_items sets the dataset
    // size the hash indexes into. The return code is dropped here, so callers judge the call by
    // its outputs.
    ethash_light_hash(cache.data(), light_cache_items(cache), dataset_items, header.data(), nonce, mix.data(),
                      result.data());
    return {to_hex(mix.data(), 32), to_hex(result.data(), 32)};
}

}  // namespace

// Nonces 0, 1, 0x0123456789abcdef and all ones: the byte order of the nonce shows.
TEST(LightHash, IndependentResults) {
    const CJsonPtr json = load_vectors("independent.json");
    ASSERT_NE(json, nullptr);
    const cJSON* e;
    int checked = 0;
    cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(json.get(), "hashes")) {
        const int epoch = json_int(e, "epoch");
        const Bytes& cache = light_cache_of(epoch);
        // The epoch's full dataset item count is passed in, so the light hash addresses the same
        // dataset a full one would.
        const int items = ethash_calculate_full_dataset_num_items(epoch);
        const cJSON* c;
        cJSON_ArrayForEach(c, cJSON_GetObjectItemCaseSensitive(e, "hashimoto")) {
            // The nonce is read as base-16 after any 0x prefix is removed, so "0xffffffffffffffff"
            // gives all ones.
            const uint64_t nonce = std::stoull(strip_0x(json_str(c, "nonce")), nullptr, 16);
            const Hash h = light_hash(cache, items, from_hex(json_str(c, "header")), nonce);
            EXPECT_EQ(h.mix, strip_0x(json_str(c, "mix"))) << epoch << " " << json_str(c, "nonce");
            EXPECT_EQ(h.result, strip_0x(json_str(c, "result"))) << epoch << " " << json_str(c, "nonce");
            ++checked;
        }
    }
    // At least 20 cases must run, so an empty or truncated vector file cannot pass silently.
    EXPECT_GE(checked, 20);
}

// Mock cache, 501 dataset items: from nonce 940 the first result below the boundary is 948;
// 483..492 hold none.
TEST(LightHash, TinyDatasetSearch) {
    const CJsonPtr json = load_vectors("chfast-mock-cache-vectors.json");
    ASSERT_NE(json, nullptr);
    const cJSON* s = cJSON_GetObjectItemCaseSensitive(json.get(), "tiny_dataset_search");
    Bytes cache(static_cast<size_t>(ethash_calculate_light_cache_num_items(0)) * 64);
    const std::array<uint8_t, 8> word = {0xe5, 0xd4, 0xc3, 0xb2, 0xa1, 0x54, 0x4a, 0xe1};
    // This is the same repeating 8-byte pattern as the mock cache in the dataset tests, built
    // locally.
    for (size_t i = 0; i < cache.size(); ++i) cache[i] = word[i % 8];

    const int items = json_int(s, "full_dataset_items_128B");
    const Bytes header = from_hex(json_str(s, "header_hash"));
    const std::string boundary = json_str(s, "boundary");
    // Hashes and boundary are big-endian: lower-case hex of equal length compares like numbers.
    const auto search = [&](uint64_t start, int iterations, Hash* found) -> int64_t {
        // Tries nonces start through start + iterations - 1 in order and stops at the first hit.
        for (uint64_t n = start; n < start + static_cast<uint64_t>(iterations); ++n) {
            const Hash h = light_hash(cache, items, header, n);
            // The test is <=, so a result equal to the boundary counts as found.
            if (h.result <= boundary) {
                *found = h;
                return static_cast<int64_t>(n);
            }
        }
        return -1;
    };
    Hash h;
    ASSERT_EQ(search(json_int(s, "search_start_nonce"), json_int(s, "search_iterations"), &h),
              json_int(s, "found_nonce"));
    EXPECT_EQ(h.result, json_str(s, "final_hash"));
    EXPECT_EQ(h.mix, json_str(s, "mix_hash"));
    const cJSON* none = cJSON_GetObjectItemCaseSensitive(s, "no_solution_range");
    // A miss returns -1 and leaves h as it was.
    EXPECT_EQ(search(json_int(none, "start_nonce"), json_int(none, "iterations"), &h), -1);
}

// The item source is the caller's (the simulated chips read items through their DRAM layout):
// 64 reads below the dataset size, and a corrupted read changes the hash.
TEST(LightHash, ItemsThroughTheCallersLookup) {
    const CJsonPtr json = load_vectors("independent.json");
    ASSERT_NE(json, nullptr);
    const cJSON* epoch0 = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(json.get(), "hashes"), 0);
    const cJSON* c = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(epoch0, "hashimoto"), 5);
    ASSERT_NE(c, nullptr);
    const Bytes header = from_hex(json_str(c, "header"));
    const uint64_t nonce = std::stoull(strip_0x(json_str(c, "nonce")), nullptr, 16);

    struct Source {
        const Bytes* cache;
        std::vector<uint32_t> reads;
        size_t corrupt_read = SIZE_MAX;
    };
    // The lambda captures nothing, so it converts to the plain function pointer type; all its
    // state comes in through the user pointer.
    const ethash_item_lookup lookup = [](void* user, uint32_t index, uint8_t out[128]) {
        auto* src = static_cast<Source*>(user);
        ethash_calculate_dataset_item_1024(src->cache->data(), light_cache_items(*src->cache), index, out);
        // The read whose 0-based number equals corrupt_read gets bit 0 of byte 17 flipped.
        // SIZE_MAX never matches, so the good source is left untouched.
        if (src->reads.size() == src->corrupt_read) out[17] ^= 0x01;
        src->reads.push_back(index);
    };
    const int items = ethash_calculate_full_dataset_num_items(0);
    std::array<uint8_t, 32> mix, result;

    Source good{&light_cache_of(0), {}};
    EXPECT_EQ(ethash_hashimoto(header.data(), nonce, items, lookup, &good, mix.data(), result.data()), 0);
    EXPECT_EQ(to_hex(mix.data(), 32), strip_0x(json_str(c, "mix")));
    EXPECT_EQ(to_hex(result.data(), 32), strip_0x(json_str(c, "result")));
    // Each hash makes exactly 64 item reads, and each must fall below the dataset item count.
    ASSERT_EQ(good.reads.size(), 64u);
    for (const uint32_t index : good.reads) EXPECT_LT(index, static_cast<uint32_t>(items));

    // The 11th read, number 10, is corrupted.
    Source bad{&light_cache_of(0), {}, 10};
    ethash_hashimoto(header.data(), nonce, items, lookup, &bad, mix.data(), result.data());
    EXPECT_NE(to_hex(result.data(), 32), strip_0x(json_str(c, "result")));
    // Reads 0..10 must match the good run, because the corrupt bytes of read 10 can only change
    // which indexes come after it.
    EXPECT_EQ(std::vector<uint32_t>(bad.reads.begin(), bad.reads.begin() + 11),
              std::vector<uint32_t>(good.reads.begin(), good.reads.begin() + 11));
}

TEST(LightHash, RejectsMissingCacheOrDataset) {
    const Bytes header(32, 0);
    const Bytes& cache = light_cache_of(0);
    // A dataset size of 0 or -1 gives an all-zero result instead of indexing into nothing.
    for (const int dataset_items : {0, -1}) {
        const Hash h = light_hash(cache, dataset_items, header, 1);
        EXPECT_EQ(h.result, std::string(64, '0')) << dataset_items;
    }
    std::array<uint8_t, 32> mix, result;
    mix.fill(1);
    // With no cache, the call returns -1 and the 0x01 fill of mix is cleared to zero.
    EXPECT_EQ(ethash_light_hash(nullptr, 0, 8388593, header.data(), 1, mix.data(), result.data()), -1);
    EXPECT_EQ(to_hex(mix.data(), 32), std::string(64, '0'));
    mix.fill(1);
    // A null lookup is refused the same way, with -1 and a zeroed mix.
    EXPECT_EQ(ethash_hashimoto(header.data(), 1, 8388593, nullptr, nullptr, mix.data(), result.data()), -1);
    EXPECT_EQ(to_hex(mix.data(), 32), std::string(64, '0'));
    EXPECT_EQ(ethash_light_hash(cache.data(), light_cache_items(cache), 0, header.data(), 1, mix.data(),
                                result.data()),
              -1);
}
