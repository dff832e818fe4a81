/*
 * Derives from chip registers whether a chip can work, and keeps per-array DRAM decay bookkeeping.
 * model_chip_readiness checks PLL lock, clock output, controller start and, optionally, each
 * array's refresh, in that order, using the older chip's registers when the board version is 0.
 * model_dram_update, called after each change, opens an unkept stretch when an array stops being
 * kept. When keeping resumes after at least the retention time, it moves the array's decay cutoff
 * forward. The decay queries compare write times against that cutoff and also count a stretch
 * still open.
 */
#include "model_dram.h"

#include "model_chip.h"

#include <algorithm>
#include <array>

namespace hwmodel {

namespace {

constexpr uint32_t MC_START_VALUE = 5;   // written to 0x65022014 (engine 5, timing word 5)
constexpr size_t MC_START_PE = 5;
constexpr size_t MC_START_WORD = 5;
constexpr uint32_t REFRESH_INTERVAL_MAX = CHIP_REFRESH_ON;  // longer intervals let rows fade

constexpr std::array<const char*, 5> READINESS_TEXT = {"ready", "pll unlocked", "output disabled",
                                                       "controller stopped", "refresh off"};

bool old_chips(const ModelState* s) { return s->stBoard.s32BoardVer == 0; }
int arrays_of(const ModelState* s) { return old_chips(s) ? CHIP_ARRAYS_V0 : CHIP_ARRAYS; }
const ChipState& chip_of(const ModelState* s, int chip) { return s->astChips[static_cast<size_t>(chip)]; }

uint32_t retention_ms(const ModelState* s) {
    return s->stBoard.u32RetentionMs != 0 ? s->stBoard.u32RetentionMs : DRAM_DEFAULT_RETENTION_MS;
}

// The older chip's clock reaches its engines once the apply register is written 1.
bool output_enabled(const ModelState* s, const ChipState& c) {
    return old_chips(s) ? c.u32V0PllApply == 1 : c.u32PllOutEn == 1;
}

bool controller_started(const ModelState* s, const ChipState& c) {
    // The s2/s3 controller counts as started only when timing word MC_START_WORD of engine
    // MC_START_PE holds exactly MC_START_VALUE.
    return old_chips(s) ? c.u32V0RefreshStart == 1 : c.aau32Timing[MC_START_PE][MC_START_WORD] == MC_START_VALUE;
}

bool refreshing(const ModelState* s, const ChipState& c, int array) {
    const auto a = static_cast<size_t>(array);
    const uint32_t interval = old_chips(s) ? c.au32V0Refresh[a] : c.aau32RefreshInterval[a / CHIP_MCS][a % CHIP_MCS];
    // An interval of 0 means refresh is off, and anything above REFRESH_INTERVAL_MAX counts as off
    // too: 256 refreshes, 257 does not.
    return interval != 0 && interval <= REFRESH_INTERVAL_MAX;
}

// The chip's units read its DRAM: clocked, controller started, a job and a dataset.
bool reading(const ModelState* s, int chip) {
    const ChipState& c = chip_of(s, chip);
    // Readiness here leaves out refresh, because a hashing chip's reads keep its rows.
    return c.u32HasJob != 0 && c.stDag.u32Held != 0 && model_chip_readiness(s, chip, false) == CHIP_READY;
}

// The moment before which data of the array is lost, counting an unkept stretch still open.
uint64_t decay_cutoff(const ModelState* s, const ChipState& c, int array, uint64_t nowMs) {
    const auto a = static_cast<size_t>(array);
    uint64_t cutoff = c.stDram.au64DecayedBeforeMs[a];
    const uint64_t since = c.stDram.au64UnkeptSinceMs[a];
    const uint64_t retention = retention_ms(s);
    // An open stretch matters only once it has lasted the retention time. With retention 2000,
    // unkept since 10000 and now 13000, the cutoff rises to 11000, so data written before 11000
    // reads as decayed.
    if (since != 0 && nowMs >= since + retention) cutoff = std::max(cutoff, nowMs - retention);
    return cutoff;
}

}  // namespace

const char* model_readiness_text(uint32_t readiness) {
    // Codes beyond the table read "unknown".
    return readiness < READINESS_TEXT.size() ? READINESS_TEXT[readiness] : "unknown";
}

uint32_t model_chip_readiness(const ModelState* pstState, int chip, bool withRefresh) {
    const ChipState& c = chip_of(pstState, chip);
    // Checks run in enum order, so the first missing condition is the one reported.
    if (c.u32PllLocked == 0) return CHIP_NO_PLL_LOCK;
    if (!output_enabled(pstState, c)) return CHIP_NO_OUTPUT;
    if (!controller_started(pstState, c)) return CHIP_NO_MC_START;
    if (withRefresh)
        for (int a = 0; a < arrays_of(pstState); ++a)
            if (!refreshing(pstState, c, a)) return CHIP_NO_REFRESH;
    return CHIP_READY;
}

bool model_chip_hashes(const ModelState* pstState, int chip) {
    return model_chip_present(pstState, chip) && chip_of(pstState, chip).u32TakesJobs != 0 && reading(pstState, chip);
}

void model_dram_update(ModelState* pstState, int chip) {
    // An absent chip gets no bookkeeping.
    if (!model_chip_present(pstState, chip)) return;
    ChipState& c = pstState->astChips[static_cast<size_t>(chip)];
    // now is at least 1 because a since of 0 marks an array as kept.
    const uint64_t now = std::max<uint64_t>(model_now_ms(), 1);
    const uint64_t retention = retention_ms(pstState);
    const bool clocked = model_chip_readiness(pstState, chip, false) == CHIP_READY;
    const bool read = reading(pstState, chip);
    for (int a = 0; a < arrays_of(pstState); ++a) {
        const auto k = static_cast<size_t>(a);
        // An array is kept only while the chip is clocked, and then either by the units reading or
        // by its own refresh.
        const bool kept = clocked && (read || refreshing(pstState, c, a));
        uint64_t& since = c.stDram.au64UnkeptSinceMs[k];
        if (kept && since != 0) {
            // Closing a stretch that lasted the retention time records a cutoff: unkept since
            // 5000, kept again at 8000, with retention 2000, gives a cutoff of 6000. A shorter
            // stretch leaves no trace.
            if (now >= since + retention)
                c.stDram.au64DecayedBeforeMs[k] = std::max(c.stDram.au64DecayedBeforeMs[k], now - retention);
            since = 0;
        } else if (!kept && since == 0) {
            since = now;
        }
    }
}

bool model_dram_decayed(const ModelState* pstState, int chip, int physical, uint64_t writtenMs, uint64_t nowMs) {
    // An out-of-range chip or array reads as not decayed.
    if (chip < 0 || chip >= MODEL_CHIPS || physical < 0 || physical >= arrays_of(pstState)) return false;
    return writtenMs < decay_cutoff(pstState, chip_of(pstState, chip), physical, nowMs);
}

int model_dram_decayed_dataset_arrays(const ModelState* pstState, int chip, uint64_t nowMs) {
    const ChipState& c = chip_of(pstState, chip);
    const ChipDag& d = c.stDag;
    if (d.u32Held == 0 || d.u32PerArray == 0) return 0;
    // The arrays used are the items divided by the items per array, rounded up: 10000 items at 101
    // per array use 100 arrays.
    const uint64_t used = (static_cast<uint64_t>(d.u32Items) + d.u32PerArray - 1) / d.u32PerArray;
    int decayed = 0;
    for (size_t l = 0; l < used && l < d.as16Placed.size(); ++l) {
        const int p = d.as16Placed[l];
        // Arrays placed at -1 are skipped. An array counts when the dataset was loaded before that
        // array's cutoff.
        decayed += p >= 0 && d.u64LoadedMs < decay_cutoff(pstState, c, p, nowMs) ? 1 : 0;
    }
    return decayed;
}

}  // namespace hwmodel
