/*
 * Models the logic's DAG generator against a snapshot of the DAG memory. model_dag_flush maps the
 * memory image, reads the epoch header and digests the light cache, then checks that digest
 * against a cache rebuilt here from the seed epoch. model_dag_start captures the item counts, the
 * channel masks and each chip's generation counter, clears the status registers and wipes the
 * dataset of every ready chip in the run. model_dag_advance derives progress from elapsed time and
 * the board's rate, and finish hands each remaining chip a ChipDag built from the snapshot taken
 * at the start. Refusals and master resets only clear bits of the run mask, so a chip can leave a
 * run but never join one after it starts.
 */
#include "model_dag.h"

#include "model_board.h"
#include "model_chip.h"
#include "model_dram.h"
#include "model_regs.h"
#include "model_util.h"

#include "ethash.h"
#include "keccak.h"
#include "primes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace hwmodel {

namespace {

// Register accessors: offset is a byte offset, so au32Regs is indexed by offset / 4. block_reg
// adds the channel's block stride, so block 2 offset 0x10 is reg(2 * AXI_QSPI_BLOCK_SIZE + 0x10).
uint32_t& reg(ModelState* s, uint32_t offset) { return s->au32Regs[offset / 4]; }
uint32_t& block_reg(ModelState* s, uint32_t block, uint32_t off) { return reg(s, block * AXI_QSPI_BLOCK_SIZE + off); }

// A 64-bit digest of a byte string (multiply-xor over 8-byte words): tells two light caches
// apart; not a cryptographic hash.
uint64_t digest(const uint8_t* bytes, size_t len) {
    // Seeding with the length makes caches of different sizes differ even when one's bytes begin
    // the other's. The shift after each multiply folds the high bits back down.
    uint64_t h = 0xCBF29CE484222325ULL ^ len;
    size_t n = 0;
    for (; n + 8 <= len; n += 8) {
        uint64_t w = 0;
        std::memcpy(&w, bytes + n, 8);
        h = (h ^ w) * 0x100000001B3ULL;
        h ^= h >> 29;
    }
    // Trailing bytes that do not fill an 8-byte word are mixed in one at a time, without the
    // shift. A light cache is a whole number of items, so this loop only runs for other lengths.
    for (; n < len; ++n) h = (h ^ bytes[n]) * 0x100000001B3ULL;
    return h;
}

// The light cache of a seed epoch, built here independently of the daemon's code (so that
// the logic's check does not share the daemon's faults): the seed is Keccak-256 applied
// seedEpoch times to 32 zero bytes; items are chained Keccak-512 of the seed, then mixed
// by three rounds of item i = Keccak-512(item[i - 1] xor item[word0(item[i]) mod n]).
std::vector<uint8_t> build_reference_cache(int seedEpoch, int items) {
    constexpr size_t size = ethash::light_cache::item_size;
    std::array<uint8_t, 32> seed{};
    // seedEpoch 0 leaves the seed all zero. Epoch 2 hashes it twice, each output fed back as the
    // next input.
    for (int e = 0; e < seedEpoch; ++e) ethash_keccak256_32(seed.data(), seed.data());
    const auto n = static_cast<uint32_t>(items);
    std::vector<uint8_t> cache(static_cast<size_t>(n) * size);
    ethash_keccak512(seed.data(), seed.size(), cache.data());
    // Item i is Keccak-512 of item i - 1, so the fill must run strictly in order.
    for (uint32_t i = 1; i < n; ++i) ethash_keccak512_64(&cache[(i - 1) * size], &cache[i * size]);
    std::array<uint8_t, size> mixed{};
    for (int round = 0; round < 3; ++round) {
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t word0 = 0;
            // word0 is read from item i before that item is overwritten, in the host's byte order.
            std::memcpy(&word0, &cache[i * size], sizeof(word0));
            const uint32_t v = word0 % n;
            // The predecessor wraps around: for n = 5 and i = 0, w = (5 + 0 - 1) % 5 = 4. Item 0
            // therefore mixes with the last item as the previous round or the fill left it, while
            // later items see a predecessor already rewritten in this round.
            const uint32_t w = (n + i - 1) % n;
            for (size_t b = 0; b < size; ++b) mixed[b] = cache[w * size + b] ^ cache[v * size + b];
            ethash_keccak512_64(mixed.data(), &cache[i * size]);
        }
    }
    return cache;
}

// The digest of the light cache that seed epoch `seedEpoch` gives with `items` items:
// remembered in this process and in hwdir/lightcache-<epoch>-<items>.digest, built once.
uint64_t reference_digest(const std::string& hwdir, int seedEpoch, int items) {
    // The map and mutex are static, so they are shared by every board state in the process. The
    // lock is held across the possibly long build, so two callers asking for the same key build it
    // only once.
    static std::mutex mu;
    static std::map<std::pair<int, int>, uint64_t> known;
    std::lock_guard<std::mutex> guard(mu);
    const auto key = std::make_pair(seedEpoch, items);
    if (const auto it = known.find(key); it != known.end()) return it->second;
    const std::string path =
        hwdir + "/lightcache-" + std::to_string(seedEpoch) + "-" + std::to_string(items) + ".digest";
    std::string text;
    // A digest file is used only when it parses completely as hex up to a newline or the end.
    // Anything else, including a read failure, falls through to rebuilding the cache and writing
    // the file.
    if (model_read_file(path, 64, text) == 0) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(text.c_str(), &end, 16);
        if (errno == 0 && end != text.c_str() && (*end == '\n' || *end == '\0')) {
            known[key] = v;
            return v;
        }
    }
    const std::vector<uint8_t> cache = build_reference_cache(seedEpoch, items);
    const uint64_t v = digest(cache.data(), cache.size());
    known[key] = v;
    char line[32];
    // The file gets sixteen lowercase hex digits and a newline, the form the parse above accepts.
    // The write's result is not checked; when the write fails, the process still keeps the value
    // in its map.
    std::snprintf(line, sizeof(line), "%016" PRIx64 "\n", v);
    model_write_file(path, line);
    return v;
}

// The seed epoch whose light cache (digest d, items) the header's working epoch gives: the
// epoch itself (30000-block epochs) or its double (60000-block epochs); -1 when neither.
int light_cache_seed_epoch(const std::string& hwdir, int epoch, int items, uint64_t d) {
    // The item count must be exactly the prime ethash derives for this epoch: the largest prime
    // not above num_items_init + num_items_growth * epoch. A mismatch rejects the cache without
    // building anything.
    if (epoch < 0 || epoch > ethash::max_epoch_number ||
        items != ethash_find_largest_prime(ethash::light_cache::num_items_init +
                                           ethash::light_cache::num_items_growth * epoch))
        return -1;
    // The epoch itself is tried first. For epoch 0 both candidates are 0, and the second lookup
    // hits the in-process map.
    for (const int seedEpoch : {epoch, 2 * epoch})
        if (seedEpoch <= ethash::max_seed_epoch && reference_digest(hwdir, seedEpoch, items) == d) return seedEpoch;
    return -1;
}

// Reads the header and the light cache of the DAG memory image.
DagSnapshot take_snapshot(const std::string& hwdir) {
    DagSnapshot snap;
    // Every early return hands back the snapshot as constructed, before u32Valid is set to 1.
    if (hwdir.empty()) {
        std::fprintf(stderr, "hwmodel: cache flush: the DAG memory of this board is unknown\n");
        return snap;
    }
    const std::string path = hwdir + "/" + MODEL_DAGK_FILE;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        std::fprintf(stderr, "hwmodel: cache flush: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return snap;
    }
    struct stat st {};
    // The file must hold the whole DAG area because exactly DAGK_AREA_SIZE bytes are mapped below.
    if (::fstat(fd.get(), &st) != 0 || st.st_size < static_cast<off_t>(DAGK_AREA_SIZE)) {
        std::fprintf(stderr, "hwmodel: cache flush: %s is smaller than the DAG memory\n", path.c_str());
        return snap;
    }
    void* pv = ::mmap(nullptr, DAGK_AREA_SIZE, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (pv == MAP_FAILED) {
        std::fprintf(stderr, "hwmodel: cache flush: cannot map %s: %s\n", path.c_str(), std::strerror(errno));
        return snap;
    }
    const auto* area = static_cast<const uint8_t*>(pv);
    int32_t epoch = 0;
    int32_t items = 0;
    // Header fields are copied out at the offsets of ethash_epoch_context rather than read through
    // a cast, so the mapped bytes need no alignment.
    std::memcpy(&epoch, area + offsetof(ethash_epoch_context, epoch_number), sizeof(epoch));
    std::memcpy(&items, area + offsetof(ethash_epoch_context, light_cache_num_items), sizeof(items));
    // The light cache starts at context_header_size. maxItems bounds items so the digest never
    // reads past the mapping, and items <= 0 covers an unset header.
    constexpr size_t maxItems = (DAGK_AREA_SIZE - ethash::context_header_size) / ethash::light_cache::item_size;
    if (items <= 0 || static_cast<size_t>(items) > maxItems) {
        std::fprintf(stderr, "hwmodel: cache flush: no light cache that fits the DAG memory (epoch %d, %d items)\n",
                     epoch, items);
    } else {
        snap.u32Valid = 1;
        snap.s32Epoch = epoch;
        snap.s32CacheItems = items;
        snap.u64Digest = digest(area + ethash::context_header_size,
                                static_cast<size_t>(items) * ethash::light_cache::item_size);
    }
    ::munmap(pv, DAGK_AREA_SIZE);
    // The seed-epoch check runs after unmapping, so a rebuild of the reference cache does not keep
    // the image mapped.
    if (snap.u32Valid != 0) {
        snap.s32SeedEpoch = light_cache_seed_epoch(hwdir, snap.s32Epoch, snap.s32CacheItems, snap.u64Digest);
        snap.u32Matches = snap.s32SeedEpoch >= 0 ? 1 : 0;
    }
    return snap;
}

bool in_run(const DagGenerator& g, int chip) {
    // The run mask has one word per channel and one bit per chip select: chip c is bit c %
    // AXI_CS_NUM of word c / AXI_CS_NUM, the inverse of chip_index.
    return ((g.au32Mask[static_cast<size_t>(chip / AXI_CS_NUM)] >> (chip % AXI_CS_NUM)) & 1U) != 0;
}

// A chip handed to the logic that is not in a state to store what arrives: it drops out of
// the run (its chip select stays clear in CHIP_STATUS30).
void refuse(ModelState* s, int chip, uint32_t readiness) {
    // Clearing the mask bit is what removes the chip from the run. The refusal count and the last
    // reason stay on the chip for the status output; model_dag_start does not reset them.
    ChipState& c = s->astChips[static_cast<size_t>(chip)];
    ++c.u32DagRefused;
    c.u32RefusalReason = readiness;
    s->stDagGen.au32Mask[static_cast<size_t>(chip / AXI_CS_NUM)] &= ~(1U << (chip % AXI_CS_NUM));
    std::fprintf(stderr, "hwmodel: chip qspi %d cs %d takes no DAG data: %s\n", chip / AXI_CS_NUM,
                 chip % AXI_CS_NUM, model_readiness_text(readiness));
}

// The run has generated everything: the chips that stayed in it hold the dataset.
void finish(ModelState* s) {
    DagGenerator& g = s->stDagGen;
    const DagSnapshot& src = g.stSource;
    for (uint32_t block = 0; block < AXI_QSPI_NUM; ++block) {
        uint32_t delivered = 0;
        for (int cs = 0; cs < AXI_CS_NUM; ++cs) {
            const int chip = chip_index(static_cast<int>(block), cs);
            ChipState& c = s->astChips[static_cast<size_t>(chip)];
            // A chip is skipped when it left the mask, is absent now, or its generation counter
            // differs from the value recorded at the start. A skipped chip keeps whatever stDag it
            // had; for a chip that was ready at the start, that is the wiped one.
            if (!in_run(g, chip) || !model_chip_present(s, chip) ||
                c.u32Generation != g.au32ChipGen[static_cast<size_t>(chip)])
                continue;
            // Readiness is checked again at the end, refresh included. A chip that fails now is
            // refused like one that failed at the start, and its bit stays clear in CHIP_STATUS30.
            if (const uint32_t readiness = model_chip_readiness(s, chip, true); readiness != CHIP_READY) {
                refuse(s, chip, readiness);
                continue;
            }
            ChipDag d;
            d.u32Held = 1;
            d.s32Epoch = src.u32Valid != 0 ? src.s32Epoch : -1;
            d.u32Items = g.u32Items;
            // Items per array come from the channel's DAG_LEN captured at the start: DAG_LEN 3200
            // gives 3200 / 32 + 1 = 101. A DAG_LEN of 0 gives 0, which
            // model_dram_decayed_dataset_arrays treats as nothing to check.
            d.u32PerArray = g.au32DagLen[block] != 0 ? g.au32DagLen[block] / 32 + 1 : 0;
            d.u32CacheItems = g.u32CacheItems;
            // The chip's light cache matches only when the flush found a matching one and the run
            // used that same cache item count. A run started with another DAG_CACHE_NUM delivers a
            // non-matching dataset even from a good flush.
            d.u32Matches = src.u32Valid != 0 && src.u32Matches != 0 &&
                                   g.u32CacheItems == static_cast<uint32_t>(src.s32CacheItems)
                               ? 1
                               : 0;
            d.s32SeedEpoch = d.u32Matches != 0 ? src.s32SeedEpoch : -1;
            // The digest is copied even when the snapshot is invalid or does not match.
            d.u64CacheDigest = src.u64Digest;
            model_dag_deliver(s, chip, d);
            delivered |= 1U << cs;
        }
        // CHIP_STATUS30 is written for every channel, so a channel with no delivered chip reads 0.
        block_reg(s, block, AXI_REG_QSPI_CHIP_STATUS30) = delivered;
    }
    // DAG_PROGRESS is left at the final items * 2 that model_dag_advance wrote just before calling
    // here.
    reg(s, AXI_REG_DAG_GPIO_IN) |= DAG_GPIO_FINISHED;
    g.u32Running = 0;
    ++g.u32Finished;
}

}  // namespace

int model_dag_flush(ModelState* pstState) {
    // The new snapshot replaces the previous one even when it is invalid. The result is always 0;
    // failures show only on stderr.
    pstState->stDagFlushed = take_snapshot(model_state_hwdir(pstState));
    return 0;
}

void model_dag_start(ModelState* pstState) {
    DagGenerator& g = pstState->stDagGen;
    // The start and finish counters survive the reset of the generator to its defaults; everything
    // else from an earlier run is dropped.
    const uint32_t starts = g.u32Starts + 1;
    const uint32_t finished = g.u32Finished;
    g = DagGenerator{};
    g.u32Starts = starts;
    g.u32Finished = finished;
    g.u32Items = reg(pstState, AXI_REG_DAG_ITEM_NUM);
    g.u32CacheItems = reg(pstState, AXI_REG_DAG_CACHE_NUM);
    // A board rate of 0 falls back to BOARD_DEFAULT_DAG_RATE.
    g.u32Rate = pstState->stBoard.u32DagRate != 0 ? pstState->stBoard.u32DagRate : BOARD_DEFAULT_DAG_RATE;
    g.u64StartMs = model_now_ms();
    // The run works from the snapshot of the last flush. A flush during the run does not change
    // what it delivers.
    g.stSource = pstState->stDagFlushed;
    for (uint32_t block = 0; block < AXI_QSPI_NUM; ++block) {
        const bool masterRuns = (reg(pstState, AXI_REG_GLOBAL_CTRL) & GLOBAL_CTRL_QSPI_RUN) != 0 &&
                                (block_reg(pstState, block, AXI_REG_QSPI_CTRL) & QSPI_CTRL_ENABLE) != 0;
        // A channel joins only when the global QSPI run bit and its own enable bit are set and
        // CH_EN equals exactly 1. Within that channel, the chips in the run are the ones
        // model_broadcast_target reaches.
        if (masterRuns && block_reg(pstState, block, AXI_REG_QSPI_CH_EN) == 1) {
            for (int cs = 0; cs < AXI_CS_NUM; ++cs)
                if (model_broadcast_target(pstState, chip_index(static_cast<int>(block), cs))) g.au32Mask[block] |= 1U << cs;
        }
        // DAG_LEN is captured, and the three status registers cleared, for every channel, whether
        // it joined or not.
        g.au32DagLen[block] = block_reg(pstState, block, AXI_REG_QSPI_DAG_LEN);
        block_reg(pstState, block, AXI_REG_QSPI_CHIP_STATUS30) = 0;
        block_reg(pstState, block, AXI_REG_QSPI_CHIP_STATUS34) = 0;
        block_reg(pstState, block, AXI_REG_QSPI_CHIP_STATUS38) = 0;
    }
    // A chip not ready to store drops out; a receiving chip's DRAM is overwritten from the
    // start: what it held is gone.
    for (int chip = 0; chip < MODEL_CHIPS; ++chip) {
        ChipState& c = pstState->astChips[static_cast<size_t>(chip)];
        // A generation is recorded for every chip, so finish can spot a chip whose counter moved
        // during the run.
        g.au32ChipGen[static_cast<size_t>(chip)] = c.u32Generation;
        if (!in_run(g, chip)) continue;
        if (const uint32_t readiness = model_chip_readiness(pstState, chip, true); readiness != CHIP_READY) {
            refuse(pstState, chip, readiness);
            continue;
        }
        // Wiping stDag before model_dram_update ends the dataset-held way of keeping, so from here
        // only refresh keeps this chip's arrays.
        c.stDag = ChipDag{};
        model_dram_update(pstState, chip);
    }
    reg(pstState, AXI_REG_DAG_GPIO_IN) &= ~DAG_GPIO_FINISHED;
    reg(pstState, AXI_REG_DAG_PROGRESS) = 0;
    g.u32Running = 1;
    // Advancing at once finishes a run of zero items immediately, because done 0 >= items 0.
    model_dag_advance(pstState);
}

void model_dag_advance(ModelState* pstState) {
    DagGenerator& g = pstState->stDagGen;
    if (g.u32Running == 0) return;
    const uint64_t now = model_now_ms();
    // A clock that reads earlier than the start counts as no time elapsed.
    const uint64_t elapsed = now > g.u64StartMs ? now - g.u64StartMs : 0;
    // The rate is items per second. 2500 ms at rate 4000 gives 2500 * 4000 / 1000 = 10000 items,
    // so DAG_PROGRESS reads 20000; done is capped at DAG_ITEM_NUM.
    const uint64_t done = elapsed * g.u32Rate / 1000U;
    g.u32Done = done >= g.u32Items ? g.u32Items : static_cast<uint32_t>(done);
    reg(pstState, AXI_REG_DAG_PROGRESS) = g.u32Done * 2U;
    if (g.u32Done >= g.u32Items) finish(pstState);
}

void model_dag_chip_changed(ModelState* pstState, int chip) {
    // Advancing first lets a run whose time is up finish with this chip before its new state can
    // refuse it.
    model_dag_advance(pstState);
    if (pstState->stDagGen.u32Running == 0 || !in_run(pstState->stDagGen, chip)) return;
    if (const uint32_t readiness = model_chip_readiness(pstState, chip, true); readiness != CHIP_READY)
        refuse(pstState, chip, readiness);
}

void model_dag_deliver(ModelState* pstState, int chip, const ChipDag& stDag) {
    if (chip < 0 || chip >= MODEL_CHIPS) return;
    // Out-of-range chips are ignored. The whole ChipDag is replaced and stamped with the delivery
    // time, against which decay is measured later.
    ChipDag& d = pstState->astChips[static_cast<size_t>(chip)].stDag;
    d = stDag;
    d.u64LoadedMs = model_now_ms();
    for (size_t l = 0; l < d.as16Placed.size(); ++l)
        d.as16Placed[l] = static_cast<int16_t>(model_chip_map_array(pstState, chip, -1, static_cast<uint32_t>(l)));
    // Updating after the dataset is held can start the reading way of keeping when the chip also
    // has a job.
    model_dram_update(pstState, chip);
}

void model_dag_master_reset(ModelState* pstState, uint32_t block) {
    if (block >= AXI_QSPI_NUM) return;
    model_dag_advance(pstState);
    // Only while a run is going, the channel's whole mask word is cleared. The CHIP_STATUS
    // registers are not touched here; finish later writes 0 for this channel.
    if (pstState->stDagGen.u32Running != 0) pstState->stDagGen.au32Mask[block] = 0;
}

int model_dag_marks(const ChipState& stChip) {
    int marked = 0;
    for (const auto& pe : stChip.aaau32Unit)
        for (const auto& unit : pe)
            if (unit[UNIT_MARK1_WORD] == UNIT_MARK_VALUE && unit[UNIT_MARK2_WORD] == UNIT_MARK_VALUE) ++marked;
    return marked;
}

// Only the marks are cleared. stDag and the DRAM bookkeeping are left as they are.
void model_dag_clear_marks(ModelState* pstState, int chip) {
    if (chip < 0 || chip >= MODEL_CHIPS) return;
    for (auto& pe : pstState->astChips[static_cast<size_t>(chip)].aaau32Unit)
        for (auto& unit : pe) {
            unit[UNIT_MARK1_WORD] = 0;
            unit[UNIT_MARK2_WORD] = 0;
        }
}

void model_dag_chip_json(const ModelState& stState, int chip, cJSON* o) {
    const ChipState& stChip = stState.astChips[static_cast<size_t>(chip)];
    const ChipDag& d = stChip.stDag;
    cJSON* dag = cJSON_AddObjectToObject(o, "dag");
    cJSON_AddNumberToObject(dag, "held", d.u32Held);
    cJSON_AddNumberToObject(dag, "epoch", d.s32Epoch);
    cJSON_AddNumberToObject(dag, "items", d.u32Items);
    cJSON_AddNumberToObject(dag, "per_array_items", d.u32PerArray);
    cJSON_AddNumberToObject(dag, "cache_items", d.u32CacheItems);
    // matches is reported false whenever no dataset is held, whatever u32Matches holds.
    cJSON_AddBoolToObject(dag, "matches", d.u32Held != 0 && d.u32Matches != 0);
    cJSON_AddNumberToObject(dag, "seed_epoch", d.s32SeedEpoch);
    cJSON_AddNumberToObject(dag, "decayed_arrays", model_dram_decayed_dataset_arrays(&stState, chip, model_now_ms()));
    cJSON_AddNumberToObject(dag, "refused", stChip.u32DagRefused);
    // The refusal text is empty for a chip never refused; otherwise it names the last reason.
    cJSON_AddStringToObject(dag, "refusal", stChip.u32DagRefused != 0 ? model_readiness_text(stChip.u32RefusalReason) : "");
    cJSON_AddNumberToObject(o, "marks", model_dag_marks(stChip));
    // The two limits are taken from the first unit of the first engine only.
    const auto& unit0 = stChip.aaau32Unit[0][0];
    cJSON_AddNumberToObject(o, "index_limit", unit0[UNIT_INDEX_LIMIT_WORD]);
    cJSON_AddNumberToObject(o, "mem_limit", unit0[UNIT_MEM_LIMIT_WORD]);
}

cJSON* model_dag_to_json(const ModelState& stState) {
    cJSON* dag = cJSON_CreateObject();
    const DagSnapshot& f = stState.stDagFlushed;
    cJSON* flushed = cJSON_AddObjectToObject(dag, "flushed");
    cJSON_AddNumberToObject(flushed, "valid", f.u32Valid);
    cJSON_AddNumberToObject(flushed, "epoch", f.s32Epoch);
    cJSON_AddNumberToObject(flushed, "cache_items", f.s32CacheItems);
    // As for chips, matches is false whenever the snapshot is not valid.
    cJSON_AddBoolToObject(flushed, "matches", f.u32Valid != 0 && f.u32Matches != 0);
    cJSON_AddNumberToObject(flushed, "seed_epoch", f.s32SeedEpoch);
    const DagGenerator& g = stState.stDagGen;
    cJSON* gen = cJSON_AddObjectToObject(dag, "generator");
    cJSON_AddNumberToObject(gen, "running", g.u32Running);
    cJSON_AddNumberToObject(gen, "starts", g.u32Starts);
    cJSON_AddNumberToObject(gen, "finished", g.u32Finished);
    cJSON_AddNumberToObject(gen, "items", g.u32Items);
    cJSON_AddNumberToObject(gen, "done", g.u32Done);
    cJSON_AddNumberToObject(gen, "cache_items", g.u32CacheItems);
    cJSON_AddNumberToObject(gen, "rate", g.u32Rate);
    return dag;
}

}  // namespace hwmodel
