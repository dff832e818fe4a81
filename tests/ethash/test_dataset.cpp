// Dataset items from real and mock light caches, and the epoch context in the DAG area.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "axi_driver.h"
#include "ethash.h"
#include "keccak.h"
#include "vectors.h"

namespace {

// Every 64-bit word of every item is 0xe14a54a1b2c3d4e5 (little-endian); epoch-0 item count.
const Bytes& mock_cache() {
    // The lambda runs only once, on the first call, so every test shares one buffer. Its size is
    // the epoch-0 light cache item count times 64 bytes, and byte i takes word[i % 8], so the
    // 8-byte pattern repeats through every 64-byte item.
    static const Bytes cache = [] {
        Bytes c(static_cast<size_t>(ethash_calculate_light_cache_num_items(0)) * 64);
        const std::array<uint8_t, 8> word = {0xe5, 0xd4, 0xc3, 0xb2, 0xa1, 0x54, 0x4a, 0xe1};
        for (size_t i = 0; i < c.size(); ++i) c[i] = word[i % 8];
        return c;
    }();
    return cache;
}

// Returns one 1024-bit (128-byte) item as 256 hex characters. The item count comes from the
// cache's byte length, so the same helper serves both real and mock caches.
std::string item_1024(const Bytes& cache, uint32_t index) {
    std::array<uint8_t, 128> out;
    ethash_calculate_dataset_item_1024(cache.data(), light_cache_items(cache), index, out.data());
    return to_hex(out.data(), out.size());
}

// The index is in 512-bit units, so 1024-bit item i covers 512-bit items 2i and 2i + 1. The result
// is 64 bytes, or 128 hex characters.
std::string item_512(const Bytes& cache, uint32_t index) {
    std::array<uint8_t, 64> out;
    ethash_calculate_dataset_item_512(cache.data(), light_cache_items(cache), index, out.data());
    return to_hex(out.data(), out.size());
}

uint32_t json_u32(const cJSON* obj, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    // The value is read from valuedouble and truncated to uint32_t, so indexes up to 2^31 - 1 stay
    // exact, unlike json_int, which returns the int field. A missing key gives index 0.
    return cJSON_IsNumber(item) ? static_cast<uint32_t>(item->valuedouble) : 0;
}

std::string light_cache_hash(const ethash_epoch_context* ctx) {
    std::array<uint8_t, 32> h;
    // Only the cache bytes are hashed (item count times item size), not the header before them or
    // the l1 area after them, so the result matches a reference whole-cache hash.
    ethash_keccak256(ctx->light_cache, get_light_cache_size(ctx->light_cache_num_items), h.data());
    return to_hex(h.data(), h.size());
}

}  // namespace

// Indexes up to 2^31 - 1: the 512-bit index 2i + 1 is then 2^32 - 1 and must not wrap.
TEST(DatasetItems, RealCacheOfEpoch13) {
    const CJsonPtr json = load_vectors("chfast-dataset-items-epoch13.json");
    ASSERT_NE(json, nullptr);
    // The vector file names its own epoch, and light_cache_of builds that cache or reuses the one
    // already built.
    const Bytes& cache = light_cache_of(json_int(json.get(), "epoch"));
    const cJSON* it;
    cJSON_ArrayForEach(it, cJSON_GetObjectItemCaseSensitive(json.get(), "items")) {
        const uint32_t index = json_u32(it, "index_1024");
        EXPECT_EQ(item_1024(cache, index), json_str(it, "item_1024")) << index;
        // The second half of 1024-bit item i is 512-bit item 2i + 1; for example, index 5 is
        // checked against 512-bit item 11.
        EXPECT_EQ(item_512(cache, 2 * index + 1), json_str(it, "half1_512")) << index;
    }
}

TEST(DatasetItems, MockCache) {
    const CJsonPtr json = load_vectors("chfast-mock-cache-vectors.json");
    ASSERT_NE(json, nullptr);
    const cJSON* it;
    // A fixed cache pattern skips the seed chain and light cache build, so only the item
    // derivation is under test.
    cJSON_ArrayForEach(it, cJSON_GetObjectItemCaseSensitive(json.get(), "items_1024")) {
        const uint32_t index = json_u32(it, "index_1024");
        EXPECT_EQ(item_1024(mock_cache(), index), json_str(it, "item_1024")) << index;
    }
    cJSON_ArrayForEach(it, cJSON_GetObjectItemCaseSensitive(json.get(), "items_512")) {
        const uint32_t index = json_u32(it, "index_512");
        EXPECT_EQ(item_512(mock_cache(), index), json_str(it, "item_512")) << index;
    }
}

TEST(DatasetItems, IndependentItemsOfEpochs0And1) {
    const CJsonPtr json = load_vectors("independent.json");
    ASSERT_NE(json, nullptr);
    const cJSON* e;
    cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(json.get(), "hashes")) {
        const Bytes& cache = light_cache_of(json_int(e, "epoch"));
        const cJSON* it;
        cJSON_ArrayForEach(it, cJSON_GetObjectItemCaseSensitive(e, "dataset_items_64B")) {
            // Each item is keyed by its index as a decimal member name (it->string), and its value
            // may carry a 0x prefix.
            const auto index = static_cast<uint32_t>(std::stoul(it->string));
            EXPECT_EQ(item_512(cache, index), strip_0x(it->valuestring)) << index;
        }
    }
}

// Epoch 0 in an area of exactly the context's size: header, light cache, and the first 16 KiB
// (2048-bit item i = 512-bit items 4i..4i+3) against the independent items 0..7 and 255.
TEST(EpochContext, BuildsHeaderCacheAndFirstItems) {
    const CJsonPtr json = load_vectors("independent.json");
    ASSERT_NE(json, nullptr);
    // Only the first "hashes" entry is used, and the assert makes sure it really is epoch 0 before
    // its values are compared.
    const cJSON* epoch0 = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(json.get(), "hashes"), 0);
    ASSERT_EQ(json_int(epoch0, "epoch"), 0);

    const int light = ethash_calculate_light_cache_num_items(0);
    // The 0xEE fill makes the zero check of the header padding below prove that
    // create_epoch_context wrote those bytes.
    Bytes area(ethash_epoch_context_size(light), 0xEE);
    Reports reports;
    const ethash_epoch_context* ctx = create_epoch_context(0, "ETH", area.data(), area.size(), reports.reporter());
    // The context is built in place: the header sits at offset 0 of the area and the pointer
    // returned is the area itself.
    ASSERT_EQ(static_cast<const void*>(ctx), static_cast<const void*>(area.data()));
    EXPECT_EQ(reports.errors, "");
    ASSERT_FALSE(reports.progress.empty());
    EXPECT_EQ(reports.progress.front(), 0.0);
    EXPECT_EQ(reports.progress.back(), 100.0);

    EXPECT_EQ(ctx->epoch_number, 0);
    EXPECT_EQ(ctx->light_cache_num_items, 262139);
    EXPECT_EQ(ctx->full_dataset_num_items, 8388593);
    EXPECT_EQ(ctx->light_cache, area.data() + 64);
    // Layout: a 64-byte header, then 262139 * 64 = 16776896 bytes of light cache, so l1_cache
    // starts at offset 16776960. The area of 16793344 bytes leaves exactly 16384 bytes for it.
    EXPECT_EQ(ctx->l1_cache, area.data() + 64 + 262139 * 64);
    EXPECT_EQ(ctx->full_dataset, nullptr);
    // The bytes between the end of the struct and offset 64 must be zeroed, not left as the 0xEE
    // fill.
    for (size_t i = sizeof(ethash_epoch_context); i < 64; ++i) EXPECT_EQ(area[i], 0) << "header byte " << i;

    EXPECT_EQ(light_cache_hash(ctx), strip_0x(json_str(epoch0, "light_cache_keccak256")));
    const cJSON* items = cJSON_GetObjectItemCaseSensitive(epoch0, "dataset_items_64B");
    for (const int index : {0, 1, 2, 3, 4, 5, 6, 7, 255}) {
        const cJSON* want = cJSON_GetObjectItemCaseSensitive(items, std::to_string(index).c_str());
        ASSERT_TRUE(cJSON_IsString(want)) << index;
        // l1_cache stores 512-bit items in order, so item index starts at index * 64. Its 16384
        // bytes hold items 0..255, and 255 is the last one.
        EXPECT_EQ(to_hex(ctx->l1_cache + index * 64, 64), strip_0x(want->valuestring)) << index;
    }
    // The l1 area ends exactly at the area's end, with no slack past it.
    EXPECT_EQ(ctx->l1_cache + ethash::l1_size, area.data() + area.size());
}

// "ETC": sizes of the working epoch, light cache from the seed of twice that epoch.
TEST(EpochContext, EtcBuildsFromSeedOfDoubleEpoch) {
    const int light = ethash_calculate_light_cache_num_items(1);
    Bytes area(ethash_epoch_context_size(light));
    const ethash_epoch_context* ctx = create_epoch_context(1, "ETC", area.data(), area.size(), nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->epoch_number, 1);
    EXPECT_EQ(ctx->light_cache_num_items, 264179);
    EXPECT_EQ(ctx->full_dataset_num_items, 8454143);

    Bytes expect(get_light_cache_size(light));
    std::array<uint8_t, 32> seed;
    ethash_calculate_epoch_seed(2, seed.data());
    // This is the expected cache: epoch 1's item count, built from epoch 2's seed.
    build_light_cache(expect.data(), light, seed.data(), nullptr);
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), ctx->light_cache));
    // The first item of the ETC cache differs from that of the ETH epoch-1 cache, so the
    // comparison above could not pass if the build had used epoch 1's seed.
    EXPECT_FALSE(std::equal(expect.begin(), expect.begin() + 64, light_cache_of(1).begin()));
}

TEST(EpochContext, RefusesWhatDoesNotFit) {
    static_assert(DAGK_AREA_SIZE == 100663296);
    // Epoch 639 is the last whose context fits the DAG area; epoch 640 needs 100679040 bytes, as
    // the first case below expects.
    EXPECT_LE(ethash_epoch_context_size(ethash_calculate_light_cache_num_items(639)), DAGK_AREA_SIZE);
    EXPECT_GT(ethash_epoch_context_size(ethash_calculate_light_cache_num_items(640)), DAGK_AREA_SIZE);

    struct Case {
        int epoch;
        const char* currency;
        bool mapped;
        size_t size;
        const char* reported;
    };
    const size_t epoch0 = ethash_epoch_context_size(ethash_calculate_light_cache_num_items(0));
    // The static buffer stands for the area in every case, while the size passed in is what the
    // function is told the area holds.
    alignas(8) static std::array<uint8_t, 4096> small{};
    // The XMR case shows that an unknown currency is reported and the size check still runs after
    // it, so both lines appear, in that order.
    for (const Case c : {Case{640, "ETH", true, DAGK_AREA_SIZE, "create_epoch_context: epoch 640 needs 100679040 "
                                                                 "bytes, DAG area holds 100663296\n"},
                         {0, "ETH", true, epoch0 - 1, "create_epoch_context: epoch 0 needs 16793344 bytes, DAG "
                                                      "area holds 16793343\n"},
                         {0, "ETH", false, DAGK_AREA_SIZE, "create_epoch_context: DAG area not mapped\n"},
                         {-1, "ETC", true, DAGK_AREA_SIZE, "create_epoch_context: epoch -1 out of range\n"},
                         {32640, "ETH", true, DAGK_AREA_SIZE, "create_epoch_context: epoch 32640 out of range\n"},
                         {0, "XMR", true, epoch0 - 1, "unknown currency for cal seed:XMR\n"
                                                      "create_epoch_context: epoch 0 needs 16793344 bytes, DAG "
                                                      "area holds 16793343\n"}}) {
        // The size check comes before any write, so a small buffer stands for the large area.
        small.fill(0x5A);
        Reports reports;
        // When mapped is false, a null area is passed to draw the "not mapped" report.
        EXPECT_EQ(create_epoch_context(c.epoch, c.currency, c.mapped ? small.data() : nullptr, c.size,
                                       reports.reporter()),
                  nullptr)
            << c.epoch;
        EXPECT_EQ(reports.errors, c.reported);
        // A refusal never reports progress, not even the 0 that starts a build.
        EXPECT_TRUE(reports.progress.empty());
        EXPECT_EQ(small[0], 0x5A) << "refused context wrote to the area";
    }
    // Without a reporter a refusal is only the null result.
    EXPECT_EQ(create_epoch_context(640, "ETH", small.data(), DAGK_AREA_SIZE, nullptr), nullptr);
}

// Without a light cache every item form is all zero and -1, never stale bytes.
TEST(DatasetItems, NoLightCacheGivesZeroItems) {
    std::array<uint8_t, 256> out;
    const Bytes& cache = light_cache_of(0);
    out.fill(0xFF);
    // Each output is filled with 0xFF before the call, so the zero check proves that the failing
    // call cleared it.
    EXPECT_EQ(ethash_calculate_dataset_item_512(nullptr, 262139, 0, out.data()), -1);
    EXPECT_EQ(to_hex(out.data(), 64), std::string(128, '0'));
    out.fill(0xFF);
    // An item count of 0 with a real cache also counts as having no cache.
    EXPECT_EQ(ethash_calculate_dataset_item_1024(cache.data(), 0, 0, out.data()), -1);
    EXPECT_EQ(to_hex(out.data(), 128), std::string(256, '0'));
    out.fill(0xFF);
    EXPECT_EQ(calculate_dataset_item_2048(nullptr, 0, out.data()), -1);
    EXPECT_EQ(to_hex(out.data(), 256), std::string(512, '0'));
    // The same kind of call with a real cache and its true count returns 0, so the -1 results
    // above come from the missing cache, not from index 0.
    EXPECT_EQ(ethash_calculate_dataset_item_512(cache.data(), light_cache_items(cache), 0, out.data()), 0);
}
