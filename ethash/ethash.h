// Ethash for the miner and the board model: epoch of a pool seed, seeds and sizes of an
// epoch, the light cache and the first dataset items in the DAG area shared with the
// programmable logic, and a light hashimoto for the simulated chips and the factory test.
//
// The library allocates nothing and keeps no state between calls: every buffer, and the
// epoch search's memory, comes from the caller. It logs nothing either: results are return
// values, and the long computations tell their caller how far they got, and why they refused,
// through an ethash_reporter. Byte sizes and offsets are 64-bit, so the same code is right on
// a 32-bit controller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ethash {

constexpr int epoch_length = 30000;  // blocks
constexpr int num_tries = 30000;     // epochs searched by find_epoch_number

namespace light_cache {
constexpr int num_items_init = 262144;  // 64-byte items at epoch 0 (16 MiB)
constexpr int num_items_growth = 2048;  // added per epoch (128 KiB)
constexpr int item_size = 64;
}  // namespace light_cache

namespace full_dataset {
constexpr int num_items_init = 8388608;  // 128-byte items at epoch 0 (1 GiB)
constexpr int num_items_growth = 65536;  // added per epoch (8 MiB)
constexpr int item_size = 128;
}  // namespace full_dataset

// Largest epoch whose dataset item count still fits in an int.
constexpr int max_epoch_number =
    (INT32_MAX - full_dataset::num_items_init) / full_dataset::num_items_growth;
static_assert(max_epoch_number == 32639);
// Largest epoch whose seed is computed: a 60000-block epoch uses the seed of twice its number.
constexpr int max_seed_epoch = 2 * max_epoch_number + 1;

// Epoch context layout in the DAG area: header, light cache, first 16 KiB of the dataset.
constexpr size_t context_header_size = 64;
constexpr size_t item_2048_size = 256;
constexpr int l1_num_items = 64;  // 2048-bit items in the first 16 KiB
constexpr size_t l1_size = l1_num_items * item_2048_size;
static_assert(l1_size == 16384);

}  // namespace ethash

// The header at the start of the DAG area; the rest of its 64 bytes is zero.
struct ethash_epoch_context {
    int32_t epoch_number = 0;
    int32_t light_cache_num_items = 0;
    const uint8_t* light_cache = nullptr;  // DAG area + 64
    const uint8_t* l1_cache = nullptr;     // right after the light cache: 64 items of 2048 bits
    int32_t full_dataset_num_items = 0;
    const uint8_t* full_dataset = nullptr;  // always null: the dataset is built by the logic
};
static_assert(sizeof(ethash_epoch_context) <= ethash::context_header_size);

// The epoch search's memory: the last epoch found and its seed. Owned by the caller.
struct ethash_epoch_search_cache {
    int epoch = 0;
    std::array<uint8_t, 32> seed{};
};

// How a light-cache build reports back: progress as the share of the work done (0..100),
// and a refusal or warning as one line of text ending in a newline. Either function may be
// null; user is passed back unchanged. The calls come from the building thread.
struct ethash_reporter {
    void (*progress)(void* user, double percent) = nullptr;
    void (*error)(void* user, const char* text) = nullptr;
    void* user = nullptr;
};

// ---- epochs, seeds and sizes ----
int get_epoch_number(int block_number);  // block / 30000; -1 for a negative block
// Keccak-256 applied epoch times to 32 zero bytes: 0, or -1 and the zero seed for an epoch
// outside 0..ethash::max_seed_epoch.
int ethash_calculate_epoch_seed(int epoch, uint8_t seed[32]);
// Largest prime <= init + growth * epoch; 0 outside 0..ethash::max_epoch_number.
int ethash_calculate_light_cache_num_items(int epoch);
int ethash_calculate_full_dataset_num_items(int epoch);
uint64_t get_light_cache_size(int num_items);    // num_items x 64 bytes
uint64_t get_full_dataset_size(int num_items);   // num_items x 128 bytes
uint64_t ethash_epoch_context_size(int light_cache_num_items);  // 64 + cache + 16 KiB

// Epoch of 30000-block epochs whose seed has the same first 32-bit word, or -1 when none of
// the first ethash::num_tries epochs matches. The search starts from the caller's cache (the
// last epoch found and the one after it cost one hash at most) and leaves the epoch found in it.
int ethash_find_epoch_number(ethash_epoch_search_cache* cache, const uint8_t seed[32]);

// Currency rule. The working epoch of a pool epoch: "ETC" halves it (60000-block epochs), any
// other currency keeps it. The epoch whose seed builds the light cache: "ETC" doubles the
// working epoch, "ETH" and anything else keep it. An epoch whose double overflows gives -1.
int ethash_working_epoch(int pool_epoch, const char* currency);
int ethash_seed_epoch(int working_epoch, const char* currency);

// ---- light cache and dataset items ----
// Builds num_items 64-byte items at cache from the seed (3 rounds). Progress goes to reporter
// (may be null): at every 20000th item of each round, and 100 at the end. Has cancellation
// points: the calling thread may be cancelled mid-build.
void build_light_cache(uint8_t* cache, int num_items, const uint8_t seed[32],
                       const ethash_reporter* reporter);

// Builds the context of the working epoch at the start of area (area_size bytes): header,
// light cache, first 16 KiB of the dataset; the light cache's progress goes to reporter (may be
// null). Null, with an error line to reporter, when the epoch is out of range, the area is not
// mapped or misaligned, or the context does not fit. A currency other than "ETH" and "ETC" is
// reported and built as "ETH".
ethash_epoch_context* create_epoch_context(int epoch, const char* currency, uint8_t* area,
                                           size_t area_size, const ethash_reporter* reporter);

// Dataset items from a light cache of cache_items items. A 512-bit item has index x; the
// 1024-bit item i is the 512-bit items 2i, 2i+1; the 2048-bit item i is 4i..4i+3 (i < 2^30).
// 0, or -1 and an all-zero item without a light cache (or context).
int ethash_calculate_dataset_item_512(const uint8_t* cache, int cache_items, uint32_t index,
                                      uint8_t out[64]);
int ethash_calculate_dataset_item_1024(const uint8_t* cache, int cache_items, uint32_t index,
                                       uint8_t out[128]);
int calculate_dataset_item_2048(const ethash_epoch_context* context, uint32_t index,
                                uint8_t out[256]);

// Hashimoto over a dataset of dataset_items 128-byte items that lookup supplies (user is passed
// through): mix digest and final hash of header and nonce. The nonce is the value the pool
// writes as 16 hex digits; it enters the hash little-endian. 0, or -1 and all zero without a
// lookup or a dataset.
using ethash_item_lookup = void (*)(void* user, uint32_t index, uint8_t out[128]);
int ethash_hashimoto(const uint8_t header[32], uint64_t nonce, int dataset_items,
                     ethash_item_lookup lookup, void* user, uint8_t mix[32], uint8_t result[32]);

// Light hashimoto: mix digest and final hash of header and nonce over a dataset of
// dataset_items 128-byte items, each computed on the fly from the light cache. 0, or -1 and
// all zero without a light cache or a dataset.
int ethash_light_hash(const uint8_t* cache, int cache_items, int dataset_items,
                      const uint8_t header[32], uint64_t nonce, uint8_t mix[32],
                      uint8_t result[32]);
