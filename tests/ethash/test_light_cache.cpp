// Light cache: whole-cache hashes from both reference sources, its progress lines, and
// cancellation in the middle of a build.
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <chrono>
#include <sstream>
#include <thread>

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

// A line at every 20000th item of each of the 3 rounds and one at the end, percent of the
// whole work. 40001 items: 3 lines per round.
TEST(LightCache, ProgressLines) {
    Bytes cache(40001 * 64);
    const std::array<uint8_t, 32> seed{};
    const size_t before = log_text().size();
    build_light_cache(cache.data(), 40001, seed.data());

    std::vector<std::string> percents;
    std::istringstream lines(log_text().substr(before));
    const std::string tag = "Calculate hash512_cache process: %";
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(tag);
        if (at != std::string::npos) percents.push_back(line.substr(at + tag.size()));
    }
    const std::vector<std::string> expect = {"0.00\r",  "16.67\r", "33.33\r", "33.33\r", "50.00\r",
                                             "66.67\r", "66.67\r", "83.33\r", "100.00\r", "100.00\r"};
    EXPECT_EQ(percents, expect);
}

// Cancelled while the first pass still runs, the build stops there: the last item is never
// written. (The first pass logs nothing, so only the build's own cancellation points can stop it.)
TEST(LightCache, CancelledMidBuild) {
    constexpr int kItems = 1000000;
    Bytes cache(static_cast<size_t>(kItems) * 64, 0);
    struct Job {
        uint8_t* cache;
        std::array<uint8_t, 32> seed{};
    } job{cache.data()};

    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void* arg) -> void* {
                      auto* j = static_cast<Job*>(arg);
                      build_light_cache(j->cache, kItems, j->seed.data());
                      return nullptr;
                  },
                  &job),
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(pthread_cancel(thread), 0);
    void* ret = nullptr;
    ASSERT_EQ(pthread_join(thread, &ret), 0);
    EXPECT_EQ(ret, PTHREAD_CANCELED);
    EXPECT_NE(to_hex(cache.data(), 64), std::string(128, '0')) << "the build had started";
    EXPECT_EQ(to_hex(cache.data() + cache.size() - 64, 64), std::string(128, '0'));
}
