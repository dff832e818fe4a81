/*
 * Computes Ethash's epoch parameters, light cache, dataset items and hashimoto in buffers the
 * caller owns, using Keccak from keccak.h and byte-order-independent word loads. An epoch number
 * maps to a seed (a chain of Keccak-256 hashes) and to prime item counts. build_light_cache turns
 * the seed into the light cache, and create_epoch_context lays out a header, that cache and the
 * first 64 2048-bit dataset items in the caller's area, in that order. Dataset items of every
 * width come from calculate_items over the light cache. ethash_light_hash feeds 1024-bit items to
 * ethash_hashimoto through a lookup callback, and the long loops hold pthread cancellation points.
 */
#include "ethash.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "bit_manipulation.h"
#include "endianness.h"
#include "keccak.h"
#include "primes.h"

namespace {

using ethash_bits::fnv1;

// Item size in bytes and in 32-bit words, then the round counts: 3 passes over the light cache,
// 256 parents per dataset item and 64 dataset reads per hashimoto.
constexpr size_t kItem512 = 64;
constexpr int kWords512 = 16;
constexpr int kLightCacheRounds = 3;
constexpr int kDatasetParents = 256;
constexpr int kHashimotoAccesses = 64;
constexpr int kMixWords = 32;       // 128-byte hashimoto mix
constexpr int kProgressStep = 20000;  // light-cache items between progress lines
constexpr uint32_t kCancelMask = 4095;  // a cancellation point every 4096 items
// Longest currency text that is read; a longer or unterminated string is cut to 32 characters
// before it is compared.
constexpr size_t kCurrencyMax = 32;
// Size of the error line buffer; vsnprintf truncates longer text to 159 characters plus the
// terminator.
constexpr size_t kErrorTextMax = 160;

// First 32-bit word of p, read little-endian; it supplies the light-cache parent index and the
// seed comparisons.
uint32_t first_word(const uint8_t* p) {
    return ethash_le::load32(p);
}

// Widening to size_t before multiplying keeps large offsets from wrapping in 32 bits; for example,
// i = 2^26 gives offset 2^32.
const uint8_t* cache_item(const uint8_t* cache, uint32_t i) {
    return cache + static_cast<size_t>(i) * kItem512;
}

uint8_t* cache_item(uint8_t* cache, uint32_t i) {
    return cache + static_cast<size_t>(i) * kItem512;
}

// A null currency gives an empty view, which matches neither name, so callers treat it like any
// other non-"ETC" currency.
std::string_view currency_name(const char* currency) {
    return currency == nullptr ? std::string_view{} : std::string_view(currency, strnlen(currency, kCurrencyMax));
}

bool currency_known(std::string_view name) {
    return name == "ETH" || name == "ETC";
}

void report_progress(const ethash_reporter* reporter, double percent) {
    if (reporter != nullptr && reporter->progress != nullptr) reporter->progress(reporter->user, percent);
}

// The format attribute lets the compiler check the arguments against fmt. Without a reporter or an
// error callback the message is not even formatted.
__attribute__((format(printf, 2, 3))) void report_error(const ethash_reporter* reporter, const char* fmt, ...) {
    if (reporter == nullptr || reporter->error == nullptr) return;
    std::array<char, kErrorTextMax> text;
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text.data(), text.size(), fmt, args);
    va_end(args);
    reporter->error(reporter->user, text.data());
}

// Starts loading item i (which may straddle two cache lines) ahead of its use.
void prefetch_item(const uint8_t* cache, uint32_t i) {
    const uint8_t* p = cache_item(cache, i);
    __builtin_prefetch(p);
    __builtin_prefetch(p + kItem512 - 1);
}

// One pass of the light cache: item k = Keccak-512(item k-1 XOR item v), v from item k's
// first word. Item j is not written before step j, so the v of a later step is known early:
// the item it names is prefetched kPrefetchAhead steps before its use, which hides the random
// reads in a cache far larger than the CPU caches.
void light_cache_round(uint8_t* cache, uint32_t n, int round, const ethash_reporter* reporter) {
    // The step distance at which a parent read is started before the step that uses it.
    constexpr uint32_t kPrefetchAhead = 2;
    std::array<uint32_t, kPrefetchAhead> ahead{};  // v of steps k .. k + kPrefetchAhead - 1
    // Fills the ring with v for steps 0 and 1, reading items 0 and 1 before this round writes
    // them; the j < n test covers a one-item cache.
    for (uint32_t j = 0; j < kPrefetchAhead && j < n; ++j) {
        ahead[j] = first_word(cache_item(cache, j)) % n;
        prefetch_item(cache, ahead[j]);
    }
    for (uint32_t k = 0; k < n; ++k) {
        if (k % kProgressStep == 0) {
            // The share of all three rounds done so far. For example, with n = 300000, round 1 and
            // k = 150000: (300000 + 150000) / 900000 * 100 = 50.
            report_progress(reporter, (round * static_cast<double>(n) + k) / (3.0 * n) * 100.0);
        }
        if ((k & kCancelMask) == 0) pthread_testcancel();
        // Slot k % 2 holds v for step k. It is read first, then refilled with v for step k + 2,
        // whose item is still unwritten in this round.
        const uint32_t slot = k % kPrefetchAhead;
        const uint32_t v = ahead[slot];
        // The last two steps have no later step left to prefetch for.
        if (k + kPrefetchAhead < n) {
            ahead[slot] = first_word(cache_item(cache, k + kPrefetchAhead)) % n;
            prefetch_item(cache, ahead[slot]);
        }

        // Item k-1 was already rewritten in this step's round. Step 0 wraps to item n-1, which
        // still holds the value from the previous round or the sequential build.
        const uint8_t* prev = cache_item(cache, k == 0 ? n - 1 : k - 1);
        const uint8_t* other = cache_item(cache, v);
        std::array<uint8_t, kItem512> x;
        // XOR in 8-byte words. Both operands are loaded and the result stored with the same byte
        // order, so the bytes equal a bytewise XOR.
        for (size_t w = 0; w < kItem512; w += 8) {
            ethash_le::store64(&x[w], ethash_le::load64(prev + w) ^ ethash_le::load64(other + w));
        }
        ethash_keccak512_64(x.data(), cache_item(cache, k));
    }
}

// Lanes consecutive 512-bit dataset items from first on, computed side by side so that the
// independent parent reads and mixes overlap.
template <int Lanes>
void calculate_items(const uint8_t* cache, uint32_t n, uint32_t first, uint8_t* out) {
    // One 16-word mix per lane, kept in native order until the final store.
    std::array<std::array<uint32_t, kWords512>, Lanes> mix;
    for (int l = 0; l < Lanes; ++l) {
        const uint32_t index = first + l;
        std::array<uint8_t, kItem512> init;
        // The start value of item index is cache item index % n with index XORed into its first
        // word, then hashed once.
        std::memcpy(init.data(), cache_item(cache, index % n), kItem512);
        ethash_le::store32(init.data(), first_word(init.data()) ^ index);
        // In-place hashing works because the single-block Keccak loads all input into its state
        // before it writes the output.
        ethash_keccak512_64(init.data(), init.data());
        for (int w = 0; w < kWords512; ++w) mix[l][w] = ethash_le::load32(&init[w * 4]);
    }
    // Rounds run in the outer loop and lanes in the inner one, so each round issues one parent
    // read per lane with no dependency between them.
    for (uint32_t r = 0; r < kDatasetParents; ++r) {
        for (int l = 0; l < Lanes; ++l) {
            // The parent depends on the item index, the round and word r % 16 of the lane's
            // current mix, so the parents of each item differ and can only be known one round at a
            // time.
            const uint32_t parent = fnv1((first + l) ^ r, mix[l][r % kWords512]) % n;
            const uint8_t* p = cache_item(cache, parent);
            for (int w = 0; w < kWords512; ++w) mix[l][w] = fnv1(mix[l][w], ethash_le::load32(p + w * 4));
        }
    }
    for (int l = 0; l < Lanes; ++l) {
        // Lane l writes the 64 bytes at out + 64*l, so the Lanes items lie back to back in index
        // order.
        uint8_t* dst = out + l * kItem512;
        for (int w = 0; w < kWords512; ++w) ethash_le::store32(dst + w * 4, mix[l][w]);
        ethash_keccak512_64(dst, dst);
    }
}

// Without a light cache the item (out_size bytes) is all zero.
bool dataset_args_valid(const uint8_t* cache, int cache_items, uint8_t* out, size_t out_size) {
    // The result is false only for a null cache or a count of 0 or less; out is then zeroed, so
    // callers can return -1 at once.
    if (cache != nullptr && cache_items > 0) return true;
    std::memset(out, 0, out_size);
    return false;
}

int largest_prime_of_epoch(int epoch, int init, int growth) {
    // The range check keeps init + growth * epoch inside int. At epoch 32639 the full dataset
    // gives 8388608 + 65536 * 32639 = 2147418112, just under INT32_MAX.
    if (epoch < 0 || epoch > ethash::max_epoch_number) return 0;
    return ethash_find_largest_prime(init + growth * epoch);
}

}  // namespace

int get_epoch_number(int block_number) {
    // For example, block 59999 gives epoch 1 and block 60000 gives epoch 2.
    return block_number < 0 ? -1 : block_number / ethash::epoch_length;
}

int ethash_calculate_epoch_seed(int epoch, uint8_t seed[32]) {
    // The seed is zeroed before the range check, so a refused epoch still leaves a defined output.
    std::memset(seed, 0, 32);
    if (epoch < 0 || epoch > ethash::max_seed_epoch) return -1;
    // Epoch 0 is 32 zero bytes and epoch 2 is two chained hashes, so the cost grows linearly with
    // the epoch.
    for (int i = 0; i < epoch; ++i) ethash_keccak256_32(seed, seed);
    return 0;
}

int ethash_calculate_light_cache_num_items(int epoch) {
    return largest_prime_of_epoch(epoch, ethash::light_cache::num_items_init,
                                  ethash::light_cache::num_items_growth);
}

int ethash_calculate_full_dataset_num_items(int epoch) {
    return largest_prime_of_epoch(epoch, ethash::full_dataset::num_items_init,
                                  ethash::full_dataset::num_items_growth);
}

uint64_t get_light_cache_size(int num_items) {
    // Counts of 0 or less give 0; the 64-bit product cannot overflow for any int count.
    return num_items <= 0 ? 0 : static_cast<uint64_t>(num_items) * ethash::light_cache::item_size;
}

uint64_t get_full_dataset_size(int num_items) {
    return num_items <= 0 ? 0 : static_cast<uint64_t>(num_items) * ethash::full_dataset::item_size;
}

uint64_t ethash_epoch_context_size(int light_cache_num_items) {
    return ethash::context_header_size + get_light_cache_size(light_cache_num_items) + ethash::l1_size;
}

int ethash_find_epoch_number(ethash_epoch_search_cache* cache, const uint8_t seed[32]) {
    const uint32_t want = first_word(seed);
    // Only first words are compared. The cached epoch costs no hash, and the next epoch costs one
    // hash from the cached seed.
    if (want == first_word(cache->seed.data())) return cache->epoch;

    std::array<uint8_t, 32> s;
    ethash_keccak256_32(cache->seed.data(), s.data());
    if (want == first_word(s.data())) {
        cache->seed = s;
        return ++cache->epoch;
    }

    // Otherwise the search rescans from epoch 0, with up to ethash::num_tries hashes. The cache is
    // changed only when a match is found, so a -1 leaves it as it was.
    s.fill(0);
    for (int epoch = 0; epoch < ethash::num_tries; ++epoch) {
        if (want == first_word(s.data())) {
            cache->seed = s;
            cache->epoch = epoch;
            return epoch;
        }
        ethash_keccak256_32(s.data(), s.data());
    }
    return -1;
}

int ethash_working_epoch(int pool_epoch, const char* currency) {
    // A negative epoch passes through unchanged, so a -1 from the search stays -1.
    if (pool_epoch < 0) return pool_epoch;
    // For example, "ETC" pool epoch 401 gives working epoch 200 by integer division.
    return currency_name(currency) == "ETC" ? pool_epoch / 2 : pool_epoch;
}

int ethash_seed_epoch(int working_epoch, const char* currency) {
    if (currency_name(currency) != "ETC") return working_epoch;
    // For example, "ETC" working epoch 200 uses seed epoch 400; epochs above 1073741823 would
    // overflow the doubling and give -1.
    return working_epoch <= INT32_MAX / 2 ? 2 * working_epoch : -1;
}

void build_light_cache(uint8_t* cache, int num_items, const uint8_t seed[32],
                       const ethash_reporter* reporter) {
    if (cache == nullptr || num_items <= 0) return;
    const auto n = static_cast<uint32_t>(num_items);
    // Item 0 is Keccak-512 of the 32-byte seed; each later item hashes its predecessor, so this
    // pass must run in order before the three rounds.
    ethash_keccak512(seed, 32, cache);
    for (uint32_t i = 1; i < n; ++i) {
        if ((i & kCancelMask) == 0) pthread_testcancel();
        ethash_keccak512_64(cache_item(cache, i - 1), cache_item(cache, i));
    }
    for (int round = 0; round < kLightCacheRounds; ++round) light_cache_round(cache, n, round, reporter);
    report_progress(reporter, 100.0);
}

ethash_epoch_context* create_epoch_context(int epoch, const char* currency, uint8_t* area,
                                           size_t area_size, const ethash_reporter* reporter) {
    // An unknown currency is only reported. The build goes on, and ethash_seed_epoch treats it
    // like "ETH" because it is not "ETC".
    if (const std::string_view name = currency_name(currency); !currency_known(name)) {
        report_error(reporter, "unknown currency for cal seed:%.*s\n", static_cast<int>(name.size()), name.data());
    }
    const int light_items = ethash_calculate_light_cache_num_items(epoch);
    const int full_items = ethash_calculate_full_dataset_num_items(epoch);
    // Both counts are 0 only outside 0..max_epoch_number, so one check covers the epoch range.
    if (light_items == 0 || full_items == 0) {
        report_error(reporter, "create_epoch_context: epoch %d out of range\n", epoch);
        return nullptr;
    }
    if (area == nullptr) {
        report_error(reporter, "create_epoch_context: DAG area not mapped\n");
        return nullptr;
    }
    // The header is constructed at area itself, so area must meet the struct's alignment.
    if (reinterpret_cast<uintptr_t>(area) % alignof(ethash_epoch_context) != 0) {
        report_error(reporter, "create_epoch_context: DAG area %p not aligned\n", static_cast<void*>(area));
        return nullptr;
    }
    // The sum of 64 header bytes, 64 bytes per light-cache item and 16384 bytes of first dataset
    // items.
    const uint64_t need = ethash_epoch_context_size(light_items);
    if (need > area_size) {
        report_error(reporter, "create_epoch_context: epoch %d needs %llu bytes, DAG area holds %llu\n", epoch,
                     static_cast<unsigned long long>(need), static_cast<unsigned long long>(area_size));
        return nullptr;
    }

    std::array<uint8_t, 32> seed;
    // The return value can be ignored here: the epoch already passed the range check, and even
    // doubled for "ETC" it stays within max_seed_epoch.
    ethash_calculate_epoch_seed(ethash_seed_epoch(epoch, currency), seed.data());
    uint8_t* light_cache = area + ethash::context_header_size;
    // The light cache is built before the header exists. Cancellation during the build leaves no
    // constructed context.
    build_light_cache(light_cache, light_items, seed.data(), reporter);

    uint8_t* l1 = light_cache + static_cast<size_t>(get_light_cache_size(light_items));
    // The header bytes are zeroed first, so the bytes the struct leaves out of the 64 are zero;
    // construct_at then applies the member defaults, including a null full_dataset.
    std::memset(area, 0, ethash::context_header_size);
    ethash_epoch_context* context = std::construct_at(reinterpret_cast<ethash_epoch_context*>(area));
    context->epoch_number = epoch;
    context->light_cache_num_items = light_items;
    context->light_cache = light_cache;
    context->l1_cache = l1;
    context->full_dataset_num_items = full_items;

    // The header fields are set before this loop because calculate_dataset_item_2048 reads the
    // light cache through the context. Each 256-byte item i lands at l1 + 256*i.
    for (uint32_t i = 0; i < ethash::l1_num_items; ++i) {
        pthread_testcancel();
        calculate_dataset_item_2048(context, i, l1 + i * ethash::item_2048_size);
    }
    return context;
}

int ethash_calculate_dataset_item_512(const uint8_t* cache, int cache_items, uint32_t index,
                                      uint8_t out[64]) {
    if (!dataset_args_valid(cache, cache_items, out, 64)) return -1;
    // The 512-bit item index maps straight to dataset index index.
    calculate_items<1>(cache, static_cast<uint32_t>(cache_items), index, out);
    return 0;
}

int ethash_calculate_dataset_item_1024(const uint8_t* cache, int cache_items, uint32_t index,
                                       uint8_t out[128]) {
    if (!dataset_args_valid(cache, cache_items, out, 128)) return -1;
    // 1024-bit item i is the 512-bit items 2i and 2i+1, computed as two lanes.
    calculate_items<2>(cache, static_cast<uint32_t>(cache_items), index * 2, out);
    return 0;
}

int calculate_dataset_item_2048(const ethash_epoch_context* context, uint32_t index,
                                uint8_t out[256]) {
    if (context == nullptr) {
        std::memset(out, 0, ethash::item_2048_size);
        return -1;
    }
    if (!dataset_args_valid(context->light_cache, context->light_cache_num_items, out, ethash::item_2048_size)) {
        return -1;
    }
    // 2048-bit item i is the 512-bit items 4i..4i+3; index * 4 stays in range only for i below
    // 2^30.
    calculate_items<4>(context->light_cache, static_cast<uint32_t>(context->light_cache_num_items),
                       index * 4, out);
    return 0;
}

int ethash_hashimoto(const uint8_t header[32], uint64_t nonce, int dataset_items,
                     ethash_item_lookup lookup, void* user, uint8_t mix[32], uint8_t result[32]) {
    // Both outputs are zeroed first, so every -1 return leaves them all zero.
    std::memset(mix, 0, 32);
    std::memset(result, 0, 32);
    if (lookup == nullptr || dataset_items <= 0) return -1;

    // seed = Keccak-512(header || nonce); the final hash covers seed || compressed mix.
    std::array<uint8_t, 64 + 32> final_in;
    // The 40 bytes are the header followed by the nonce as a little-endian 64-bit word.
    std::array<uint8_t, 32 + 8> seed_in;
    std::memcpy(seed_in.data(), header, 32);
    ethash_le::store64(&seed_in[32], nonce);
    ethash_keccak512(seed_in.data(), seed_in.size(), final_in.data());

    std::array<uint32_t, kMixWords> m;
    // The 32-word mix starts as the 16 words of the 64-byte seed hash repeated twice; seed_init is
    // its first word.
    for (int i = 0; i < kMixWords; ++i) m[i] = ethash_le::load32(&final_in[(i % kWords512) * 4]);
    const uint32_t seed_init = m[0];
    const auto items = static_cast<uint32_t>(dataset_items);
    std::array<uint8_t, 128> item;
    for (uint32_t i = 0; i < kHashimotoAccesses; ++i) {
        // Each of the 64 accesses picks a 128-byte item from i, the seed's first word and a mix
        // word that earlier accesses changed, so the reads are sequential by nature.
        const uint32_t p = fnv1(i ^ seed_init, m[i % kMixWords]) % items;
        lookup(user, p, item.data());
        for (int w = 0; w < kMixWords; ++w) m[w] = fnv1(m[w], ethash_le::load32(&item[w * 4]));
    }
    for (int i = 0; i < 8; ++i) {
        // Each group of four mix words is folded into one with fnv1, turning 32 words into the
        // 8-word (32-byte) mix digest.
        const uint32_t c = fnv1(fnv1(fnv1(m[4 * i], m[4 * i + 1]), m[4 * i + 2]), m[4 * i + 3]);
        ethash_le::store32(&final_in[64 + i * 4], c);
    }
    std::memcpy(mix, &final_in[64], 32);
    // The final hash is Keccak-256 of the 64-byte seed hash followed by the 32-byte digest.
    ethash_keccak256(final_in.data(), final_in.size(), result);
    return 0;
}

int ethash_light_hash(const uint8_t* cache, int cache_items, int dataset_items,
                      const uint8_t header[32], uint64_t nonce, uint8_t mix[32],
                      uint8_t result[32]) {
    // result is zeroed by the check; mix must be zeroed here as well so both outputs are zero on
    // failure.
    if (!dataset_args_valid(cache, cache_items, result, 32)) {
        std::memset(mix, 0, 32);
        return -1;
    }
    // A captureless lambda converts to the plain function pointer that ethash_item_lookup
    // requires, so the cache and its size travel through user.
    struct LightCache {
        const uint8_t* cache;
        int items;
    } light{cache, cache_items};
    const ethash_item_lookup from_light_cache = [](void* user, uint32_t index, uint8_t out[128]) {
        const auto* lc = static_cast<const LightCache*>(user);
        // The return value can be ignored: the cache and count were checked above.
        ethash_calculate_dataset_item_1024(lc->cache, lc->items, index, out);
    };
    return ethash_hashimoto(header, nonce, dataset_items, from_light_cache, &light, mix, result);
}
