#include "model_hash.h"

#include "model_chip.h"
#include "model_dag.h"
#include "model_dram.h"
#include "model_netlink.h"
#include "model.h"

#include "ethash.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace hwmodel {

namespace {

constexpr int UNITS = CHIP_PES * CHIP_UNITS;
constexpr int POSITIONS = MODEL_CHIPS * UNITS;

// What one hash needs, copied out of the state so that hashing runs without its lock.
struct Work {
    int chip = 0;
    int pe = 0;
    int unit = 0;
    uint64_t nonce = 0;
    uint32_t generation = 0;
    std::array<uint32_t, 8> header{};
    std::array<uint32_t, 8> boundary{};
    bool flood = false;
    bool matches = false;
    int seedEpoch = -1;
    uint32_t cacheItems = 0;
    uint32_t loaded = 0;
    uint32_t indexLimit = 0;
    uint32_t memLimit = 0;
    uint32_t perArray = 0;
    std::array<int16_t, CHIP_ARRAYS> physical{};      // by logical array, -1: unusable
    std::array<int16_t, CHIP_ARRAYS> placed{};        // by logical array: where the load put it
    std::array<uint32_t, CHIP_ARRAYS> weakFrames{};   // by physical array
    std::array<uint8_t, CHIP_ARRAYS> decayed{};       // by physical array: the dataset there is lost
};

struct LightCache {
    int seedEpoch = -1;
    uint32_t items = 0;
    std::vector<uint8_t> data;
};

// The engine of this process. At exit its destructor stops and joins the thread before
// anything the thread uses goes away.
struct Engine {
    std::mutex mu;  // one step at a time in this process
    LightCache cache;
    int cursor = 0;
    std::array<uint64_t, POSITIONS> floodLastMs{};
    std::string hwdir;
    std::atomic<bool> stop{false};
    bool running = false;
    pthread_t thread{};

    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine() {
        if (!running) return;
        stop = true;
        pthread_join(thread, nullptr);
    }
};

Engine& engine() {
    static Engine e;
    return e;
}

const std::vector<uint8_t>& light_cache(LightCache& c, int seedEpoch, uint32_t items) {
    if (c.seedEpoch != seedEpoch || c.items != items) {
        std::array<uint8_t, 32> seed{};
        ethash_calculate_epoch_seed(seedEpoch, seed.data());
        c.data.assign(static_cast<size_t>(items) * ethash::light_cache::item_size, 0);
        build_light_cache(c.data.data(), static_cast<int>(items), seed.data(), nullptr);
        c.seedEpoch = seedEpoch;
        c.items = items;
    }
    return c.data;
}

bool unit_has_work(const ModelState* s, int chip) {
    return s->stBoard.astFaults[static_cast<size_t>(chip)].u8Silent == 0 && model_chip_hashes(s, chip);
}

// Picks the next unit with work at or after the cursor and claims its next nonce. The
// caller holds the state lock.
bool take_work(ModelState* s, Engine& e, Work& w) {
    const uint64_t now = model_now_ms();
    for (int n = 0; n < POSITIONS; ++n) {
        const int pos = (e.cursor + n) % POSITIONS;
        const int chip = pos / UNITS;
        if (!unit_has_work(s, chip)) {
            // Skip the rest of this chip at once.
            n += UNITS - 1 - pos % UNITS;
            continue;
        }
        const ChipFault& f = s->stBoard.astFaults[static_cast<size_t>(chip)];
        if (f.u8Flood != 0 && now - e.floodLastMs[static_cast<size_t>(pos)] < HASH_FLOOD_MS) continue;
        e.cursor = (pos + 1) % POSITIONS;
        ChipState& c = s->astChips[static_cast<size_t>(chip)];
        w.chip = chip;
        w.pe = (pos % UNITS) / CHIP_UNITS;
        w.unit = pos % CHIP_UNITS;
        const auto& page = c.aaau32Unit[static_cast<size_t>(w.pe)][static_cast<size_t>(w.unit)];
        uint64_t& tried = c.aau64Tried[static_cast<size_t>(w.pe)][static_cast<size_t>(w.unit)];
        const uint64_t start = static_cast<uint64_t>(page[UNIT_START_WORD]) |
                               (static_cast<uint64_t>(page[UNIT_START_WORD + 1]) << 32);
        w.nonce = start + tried++;
        ++c.u64Hashes;
        w.generation = c.u32Generation;
        for (size_t k = 0; k < 8; ++k) {
            w.header[k] = page[UNIT_HEADER_WORD + k];
            w.boundary[k] = page[UNIT_BOUNDARY_WORD + k];
        }
        w.flood = f.u8Flood != 0;
        if (w.flood) e.floodLastMs[static_cast<size_t>(pos)] = now;
        w.matches = c.stDag.u32Matches != 0 && c.stDag.s32SeedEpoch >= 0 && c.stDag.s32Epoch >= 0;
        w.seedEpoch = c.stDag.s32SeedEpoch;
        w.cacheItems = c.stDag.u32CacheItems;
        w.loaded = c.stDag.u32Items;
        w.perArray = c.stDag.u32PerArray;
        w.indexLimit = page[UNIT_INDEX_LIMIT_WORD];
        w.memLimit = page[UNIT_MEM_LIMIT_WORD];
        w.placed = c.stDag.as16Placed;
        const int table = w.pe * CHIP_UNITS + w.unit;
        for (uint32_t a = 0; a < CHIP_ARRAYS; ++a) {
            const int p = model_chip_map_array(s, chip, table, a);
            const bool bad = p < 0 || f.au8Array[static_cast<size_t>(p)] == ARRAY_BAD;
            w.physical[a] = static_cast<int16_t>(bad ? -1 : p);
        }
        for (size_t a = 0; a < CHIP_ARRAYS; ++a) {
            w.weakFrames[a] = f.au8Array[a] == ARRAY_WEAK ? f.au32WeakFrames[a] : 0;
            w.decayed[a] = model_dram_decayed(s, chip, static_cast<int>(a), c.stDag.u64LoadedMs, now) ? 1 : 0;
        }
        return true;
    }
    return false;
}

struct Lookup {
    const Work* w;
    const uint8_t* cache;
};

// A dataset item as the unit reads it from its DRAM: below its index limit, in the array
// its memory limit and remap table give, which must be where the load put that item (the
// same items per array, no more than an array holds, the same physical array) and must
// still hold it (not bad, not a weak frame, not decayed).
void read_item(void* user, uint32_t index, uint8_t out[128]) {
    const Lookup& l = *static_cast<const Lookup*>(user);
    const Work& w = *l.w;
    bool good = w.matches && index < w.loaded && index < w.indexLimit && w.memLimit != 0 &&
                w.memLimit == w.perArray && w.memLimit <= CHIP_FRAMES_PER_ARRAY;
    if (good) {
        const uint32_t logical = index / w.memLimit;
        const int p = logical < CHIP_ARRAYS ? w.physical[logical] : -1;
        good = p >= 0 && p == w.placed[logical] && index % w.memLimit >= w.weakFrames[static_cast<size_t>(p)] &&
               w.decayed[static_cast<size_t>(p)] == 0;
    }
    if (good) {
        ethash_calculate_dataset_item_1024(l.cache, static_cast<int>(w.cacheItems), index, out);
        return;
    }
    for (uint32_t k = 0; k < 128; ++k) out[k] = static_cast<uint8_t>((index * 2654435761u) >> (k % 32)) ^ 0xA5;
}

// The hash as a 256-bit big-endian number against the boundary (same byte order).
bool meets(const uint8_t hash[32], const std::array<uint32_t, 8>& boundary) {
    std::array<uint8_t, 32> b{};
    std::memcpy(b.data(), boundary.data(), b.size());
    return std::memcmp(hash, b.data(), b.size()) <= 0;
}

// Stores a result in a free slot of the unit, unless the unit moved on meanwhile. With
// interrupts on the driver takes it out again into msg (true: send it). The caller holds
// the state lock.
bool store_result(ModelState* s, const Work& w, const uint8_t mix[32], AXI_ANSWER_MSG_S& msg) {
    ChipState& c = s->astChips[static_cast<size_t>(w.chip)];
    auto& page = c.aaau32Unit[static_cast<size_t>(w.pe)][static_cast<size_t>(w.unit)];
    if (c.u32Generation != w.generation || c.u32TakesJobs == 0) return false;
    for (size_t k = 0; k < 8; ++k)
        if (page[UNIT_HEADER_WORD + k] != w.header[k]) return false;
    int slot = -1;
    for (int sl = 0; sl < UNIT_RESULT_SLOTS && slot < 0; ++sl)
        if ((page[UNIT_EVENT_WORD] & (1u << (2 + sl))) == 0) slot = sl;
    if (slot < 0) return false;  // both slots still full: the result is lost
    const size_t sl = static_cast<size_t>(slot);
    std::memcpy(&page[UNIT_MIX_WORD + sl * 8], mix, 32);
    page[UNIT_NONCE_WORD + sl * 2] = static_cast<uint32_t>(w.nonce);
    page[UNIT_NONCE_WORD + sl * 2 + 1] = static_cast<uint32_t>(w.nonce >> 32);
    page[UNIT_EVENT_WORD] |= 1u << (2 + slot);
    ++c.u32Results;
    if (s->stDriver.stSetInt.u8Enable == 0) return false;
    page[UNIT_EVENT_WORD] &= ~(1u << (2 + slot));
    msg = AXI_ANSWER_MSG_S{};
    msg.s32QspiId = w.chip / AXI_CS_NUM;
    msg.s32QspiCs = w.chip % AXI_CS_NUM;
    if (s->stBoard.astFaults[static_cast<size_t>(w.chip)].u8IrqFail != 0) {
        msg.u8Type = AXI_MSG_IRQ_FAIL;  // the line misbehaves: the driver names the chip, the result is lost
        return true;
    }
    msg.u8Type = AXI_MSG_NONCE;
    msg.s32Pe = (w.pe * CHIP_UNITS + w.unit) * 2 + slot;
    msg.u64Nonce = w.nonce;
    std::memcpy(msg.au8MixDigest, mix, 32);
    std::memcpy(msg.au8Header, w.header.data(), 32);
    ++s->stDriver.u32NlResults;
    return true;
}

uint64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Sleeps up to us microseconds; false once the engine is asked to stop.
bool rest(Engine& e, uint64_t us) {
    constexpr uint64_t SLICE_US = 20000;
    while (!e.stop) {
        const uint64_t now = std::min(us, SLICE_US);
        if (now != 0) ::usleep(static_cast<useconds_t>(now));
        us -= now;
        if (us == 0) break;
    }
    return !e.stop;
}

// The engine thread: steps while there is work, keeping its CPU share and hash rate.
void* engine_main(void* arg) {
    Engine& e = *static_cast<Engine*>(arg);
    ModelMap map;
    if (map.open(e.hwdir) != 0) return nullptr;
    ModelState* s = map.state();
    while (!e.stop) {
        const uint64_t wall0 = model_now_ms();
        const uint64_t cpu0 = thread_cpu_ns();
        const int done = model_hash_step(e.hwdir, s, 1);
        if (done == 0) {
            rest(e, 20000);
            continue;
        }
        uint32_t cpu = HASH_DEFAULT_CPU;
        uint32_t rate = 0;
        {
            ModelLock lock(s);
            cpu = std::clamp<uint32_t>(s->stBoard.u32HashCpu, 1, 100);
            rate = s->stBoard.u32HashRateMax;
        }
        // Busy time b at p percent asks for b * (100 - p) / p of rest; a rate cap asks
        // for at least 1 / rate per step.
        const uint64_t busyUs = (thread_cpu_ns() - cpu0) / 1000;
        uint64_t restUs = busyUs * (100 - cpu) / cpu;
        if (rate != 0) {
            const uint64_t periodUs = 1000000ull / rate;
            const uint64_t spentUs = (model_now_ms() - wall0) * 1000;
            if (spentUs + restUs < periodUs) restUs = periodUs - spentUs;
        }
        rest(e, std::min<uint64_t>(restUs, 1000000));
    }
    return nullptr;
}

}  // namespace

int model_hash_start(const std::string& hwdir) {
    static std::mutex startMu;
    std::lock_guard<std::mutex> guard(startMu);
    Engine& e = engine();
    if (e.running) return 0;
    e.hwdir = hwdir;
    if (pthread_create(&e.thread, nullptr, engine_main, &e) != 0) {
        std::fprintf(stderr, "hwmodel: the hashing engine cannot start\n");
        return -1;
    }
    e.running = true;
    return 0;
}

int model_hash_step(const std::string& hwdir, ModelState* pstState, int count) {
    Engine& e = engine();
    std::lock_guard<std::mutex> guard(e.mu);
    int done = 0;
    Work w;
    for (; done < count; ++done) {
        {
            ModelLock lock(pstState);
            if (!take_work(pstState, e, w)) break;
        }
        std::array<uint8_t, 32> mix{};
        std::array<uint8_t, 32> result{};
        bool found = w.flood;
        if (!w.flood) {
            const uint8_t* cache = nullptr;
            if (w.matches) cache = light_cache(e.cache, w.seedEpoch, w.cacheItems).data();
            Lookup l{&w, cache};
            std::array<uint8_t, 32> header{};
            std::memcpy(header.data(), w.header.data(), header.size());
            // The unit takes its index limit as the dataset size: every lookup is an item
            // below it (a limit of 0 reads item 0, which is then garbage).
            const int items = static_cast<int>(std::clamp<uint32_t>(w.indexLimit, 1, INT_MAX));
            ethash_hashimoto(header.data(), w.nonce, items, read_item, &l, mix.data(), result.data());
            found = meets(result.data(), w.boundary);
        }
        if (!found) continue;
        AXI_ANSWER_MSG_S msg;
        bool send = false;
        {
            ModelLock lock(pstState);
            send = store_result(pstState, w, mix.data(), msg);
        }
        if (send && model_netlink_send(hwdir, NETLINK_AXI_RESULT, NETLINK_AXI_RESULT_PORT, &msg, sizeof(msg)) != 0) {
            ModelLock lock(pstState);
            ++pstState->stDriver.u32NlDropped;
        }
    }
    return done;
}

}  // namespace hwmodel
