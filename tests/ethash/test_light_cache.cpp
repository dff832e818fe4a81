// Light cache: whole-cache hashes from both reference sources, its progress reports, and
// cancellation in the middle of a build.
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <cstdio>

#include "ethash.h"
#include "keccak.h"
#include "vectors.h"

namespace {

std::string cache_hash(const Bytes& cache) {
    std::array<uint8_t, 32> h;
    ethash_keccak256(cache.data(), cache.size(), h.data());
    return to_hex(h.data(), h.size());
}

}  // namespace

TEST(LightCache, WholeCacheHashes) {
    const CJsonPtr reference = load_vectors("chfast-light-cache-hashes.json");
    ASSERT_NE(reference, nullptr);
    const cJSON* e;
    cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(reference.get(), "light_cache_hashes")) {
        const int epoch = json_int(e, "epoch");
        if (epoch > 171) continue;  // epoch 2047 builds 285 MB: left to the benchmark sizes
        EXPECT_EQ(cache_hash(light_cache_of(epoch)), json_str(e, "light_cache_keccak256")) << epoch;
    }

    const CJsonPtr independent = load_vectors("independent.json");
    ASSERT_NE(independent, nullptr);
    cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(independent.get(), "hashes")) {
        const int epoch = json_int(e, "epoch");
        const Bytes& cache = light_cache_of(epoch);
        ASSERT_EQ(light_cache_items(cache), ethash_calculate_light_cache_num_items(epoch));
        EXPECT_EQ(cache_hash(cache), strip_0x(json_str(e, "light_cache_keccak256"))) << epoch;
        EXPECT_EQ(to_hex(cache.data(), 64), strip_0x(json_str(e, "light_cache_item0"))) << epoch;
        EXPECT_EQ(to_hex(cache.data() + cache.size() - 64, 64), strip_0x(json_str(e, "light_cache_item_last")))
            << epoch;
    }
}

// A report at every 20000th item of each of the 3 rounds and one at the end, percent of the
// whole work. 40001 items: 3 reports per round. Without a reporter the cache is the same.
TEST(LightCache, ProgressReports) {
    Bytes cache(40001 * 64);
    const std::array<uint8_t, 32> seed{};
    Reports reports;
    build_light_cache(cache.data(), 40001, seed.data(), reports.reporter());

    std::vector<std::string> percents;
    for (const double p : reports.progress) {
        std::array<char, 16> text;
        std::snprintf(text.data(), text.size(), "%.2f", p);
        percents.emplace_back(text.data());
    }
    const std::vector<std::string> expect = {"0.00",  "16.67", "33.33", "33.33", "50.00",
                                             "66.67", "66.67", "83.33", "100.00", "100.00"};
    EXPECT_EQ(percents, expect);
    EXPECT_EQ(reports.errors, "");

    Bytes quiet(cache.size());
    build_light_cache(quiet.data(), 40001, seed.data(), nullptr);
    EXPECT_EQ(quiet, cache);
}

// Cancelled before the build starts, the build stops at its first cancellation point, in the
// first pass: the first items are written, the last never is. (The cancellation is pending
// before the build begins, so the machine's pace does not matter.)
TEST(LightCache, CancelledMidBuild) {
    constexpr int kItems = 1000000;
    Bytes cache(static_cast<size_t>(kItems) * 64, 0);
    struct Job {
        uint8_t* cache;
        std::array<uint8_t, 32> seed{};
        pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;  // taking it is no cancellation point
    } job{cache.data()};

    ASSERT_EQ(pthread_mutex_lock(&job.gate), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void* arg) -> void* {
                      auto* j = static_cast<Job*>(arg);
                      pthread_mutex_lock(&j->gate);
                      pthread_mutex_unlock(&j->gate);
                      build_light_cache(j->cache, kItems, j->seed.data(), nullptr);
                      return nullptr;
                  },
                  &job),
              0);
    ASSERT_EQ(pthread_cancel(thread), 0);
    ASSERT_EQ(pthread_mutex_unlock(&job.gate), 0);
    void* ret = nullptr;
    ASSERT_EQ(pthread_join(thread, &ret), 0);
    EXPECT_EQ(ret, PTHREAD_CANCELED);
    EXPECT_NE(to_hex(cache.data(), 64), std::string(128, '0')) << "the build had started";
    EXPECT_EQ(to_hex(cache.data() + cache.size() - 64, 64), std::string(128, '0'));
}
