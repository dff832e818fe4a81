/*
 * Models each chip on a simulated board as registers plus bulk DRAM. model_chip_read and
 * model_chip_write drop calls to chips that are not present, count each transfer, and hand the
 * address to one of two register decoders: board version 0 selects the older chip's map, any other
 * version the s2/s3 map. Register values live in ModelState's ChipState and injected faults in the
 * board's ChipFault entries; every accepted write is followed by the DRAM and DAG model updates.
 * Frame writes and reads remap logical arrays to physical ones, keep words in a process-wide map
 * tagged with the chip's reset generation, and queue read results into the chip's read FIFO for
 * register reads to pop.
 */
#include "model_chip.h"

#include "model_dag.h"
#include "model_dram.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace hwmodel {

namespace {

// s2/s3 register set.
constexpr uint32_t ETHASH_ID_ADDR = 0x60000000;
constexpr uint32_t GLOBAL_ID_ADDR = 0x60400000;
constexpr uint32_t FIFO_EMPTY = 0x6C000018;      // bit 1: write FIFO ready
constexpr uint32_t FIFO_CNT = 0x6E00000C;        // words in the read FIFO
constexpr uint32_t FIFO_DATA_PAGE = 0x6F000000;  // any address of the page pops a word
constexpr uint32_t CHIP_REMAP_EN = 0x6D000004;
constexpr uint32_t CHIP_REMAP = 0x6D000008;
constexpr uint32_t PLL_OUT_EN = 0x6302C00C;
constexpr uint32_t PLL_UPDATE = 0x6302C020;
constexpr uint32_t PLL_DIV = 0x6302C01C;
constexpr uint32_t PLL_LOCK = 0x6302C034;
constexpr uint32_t PE_BASE = 0x60;               // engine i answers at (0x60 + i) << 24
constexpr uint32_t PE_FLAG_WORD = 0x20;          // array flag word of engine-address i
constexpr uint32_t UNIT_REMAP_EN_WORD = 1;       // base(i, j) + 0x04
constexpr uint32_t UNIT_REMAP_WORD = 0x40;       // base(i, j) + 0x100
constexpr uint32_t UNIT_ID_TEST_WORD = 4;        // base(i, j) + 0x10
// Keeps the top 16 address bits, so one compare matches every address in a 64 KiB page such as the
// FIFO data page.
constexpr uint32_t PAGE_MASK = 0xFFFF0000;

// Older chip (board version 0).
constexpr uint32_t V0_FIFO_EMPTY = 0x60420018;   // reads 1 when ready
constexpr uint32_t V0_FIFO_CNT = 0x604E000C;
constexpr uint32_t V0_FIFO_DATA_PAGE = 0x604F0000;
constexpr uint32_t V0_PLL_WORD = 0x60440018;
constexpr uint32_t V0_PLL_CTRL = 0x6044001C;
constexpr uint32_t V0_PLL_LOCK = 0x60440020;
constexpr uint32_t V0_PLL_APPLY = 0x60440024;
constexpr uint32_t V0_REFRESH = 0x6047000C;
constexpr uint32_t V0_REFRESH_STRIDE = 128;
constexpr uint32_t V0_REFRESH_PERIOD = 0x60460020;
constexpr uint32_t V0_REFRESH_START = 0x60460024;
constexpr uint32_t V0_BLOCK_EN = 0x60000004;
constexpr uint32_t V0_BLOCK_REMAP = 0x60000050;
constexpr uint32_t V0_BLOCK_STRIDE = 0x10000;
constexpr uint32_t V0_REMAP_EN = 0x604D0004;
constexpr uint32_t V0_FLAG_WORDS = 0x604D0008;
constexpr uint32_t V0_GOOD = 0x604D002C;

// Returned for word 0 of unit 0 of engine i, indexed by engine; that word cannot be written.
constexpr std::array<uint32_t, CHIP_PES> PE_IDENTITY = {0x50450000, 0x50450010, 0x50450020, 0x50450004,
                                                        0x50450014, 0x50450024, 0x50450008, 0x50450018,
                                                        0x50450028, 0x5045000C, 0x5045001C, 0x5045002C};
// The link-test registers in the order the daemon tries them: (engine, unit).
constexpr std::array<std::array<int, 2>, CHIP_ID_TEST_REGS> ID_TEST_UNITS = {{{0, 0}, {3, 1}, {5, 2}, {11, 3}}};

// XORed into words read from bad, weak or decayed arrays; applying it twice restores the word.
constexpr uint32_t CORRUPT_MASK = 0x00FF00FF;
// XORed with the word address for reads that map to no physical array, so each such word reads
// differently.
constexpr uint32_t UNMAPPED_WORD = 0xDEADBEEF;

// Bulk DRAM lives in this process: frames by (chip, physical frame), tagged with the
// chip's reset generation so that a reset from any process forgets them, and with the
// time of their last write (data left unrefreshed too long decays).
struct Frame {
    // Compared with ChipState::u32Generation: a frame from an older generation reads as zeros and
    // is wiped on its next write.
    uint32_t u32Generation = 0;
    // Time from model_now_ms at the last write, handed to model_dram_decayed on reads.
    uint64_t u64WrittenMs = 0;
    std::array<uint32_t, QSPI_FRAME_WORDS> au32Words{};
};
// Function-local static, so the map is built on first use and is shared by every call and every
// ModelState in the process.
std::unordered_map<uint64_t, Frame>& dram() {
    static std::unordered_map<uint64_t, Frame> frames;
    return frames;
}

// Chip index in the upper 32 bits and frame index (physical word / QSPI_FRAME_WORDS) in the lower
// 32, so keys of two chips never collide.
uint64_t frame_key(int chip, uint32_t physWord) {
    return (static_cast<uint64_t>(chip) << 32) | (physWord / QSPI_FRAME_WORDS);
}

// Version 0 selects the older register map and CHIP_ARRAYS_V0 arrays; any other version uses the
// s2/s3 map and CHIP_ARRAYS.
bool old_chips(const ModelState* s) { return s->stBoard.s32BoardVer == 0; }
int chip_arrays(const ModelState* s) { return old_chips(s) ? CHIP_ARRAYS_V0 : CHIP_ARRAYS; }

const ChipFault& fault(const ModelState* s, int chip) { return s->stBoard.astFaults[static_cast<size_t>(chip)]; }
ChipState& chip_of(ModelState* s, int chip) { return s->astChips[static_cast<size_t>(chip)]; }

// True when addr is base + n * stride with n < count, and then n goes to index. Example: base
// 0x6D000008, stride 4, addr 0x6D000010 gives index 2. The addr < base test runs first so the
// unsigned subtraction cannot wrap.
bool in_table(uint32_t addr, uint32_t base, uint32_t stride, uint32_t count, uint32_t& index) {
    if (addr < base || (addr - base) % stride != 0 || (addr - base) / stride >= count) return false;
    index = (addr - base) / stride;
    return true;
}

// Linear search of a small fixed table for registers no other decoder handles. With create set, a
// new address is appended; once CHIP_MISC_REGS entries exist, the miss is counted in
// u32UnknownWrites and nullptr drops the write.
uint32_t* misc_slot(ChipState& c, uint32_t addr, bool create) {
    for (uint32_t n = 0; n < c.u32MiscCount; ++n)
        if (c.au32MiscAddr[n] == addr) return &c.au32MiscValue[n];
    if (!create) return nullptr;
    if (c.u32MiscCount >= CHIP_MISC_REGS) {
        ++c.u32UnknownWrites;
        return nullptr;
    }
    c.au32MiscAddr[c.u32MiscCount] = addr;
    return &c.au32MiscValue[c.u32MiscCount++];
}

uint32_t misc_read(ChipState& c, uint32_t addr) {
    const uint32_t* slot = misc_slot(c, addr, false);
    // A register never written reads 0.
    return slot != nullptr ? *slot : 0;
}

void misc_write(ChipState& c, uint32_t addr, uint32_t value) {
    if (uint32_t* slot = misc_slot(c, addr, true)) *slot = value;
}

uint32_t flag_word(const ChipFault& f, uint32_t word) {
    // Word indices past the flag table read 0.
    return word < f.au32Flagged.size() ? f.au32Flagged[word] : 0;
}

uint32_t fifo_pop(ChipState& c) {
    // An empty FIFO reads 0 and its count stays at zero.
    if (c.u32ReadFifoCnt == 0) return 0;
    const uint32_t value = c.au32ReadFifo[0];
    // Shifts the remaining words down one place so the head is always index 0.
    std::copy(c.au32ReadFifo.begin() + 1, c.au32ReadFifo.begin() + c.u32ReadFifoCnt, c.au32ReadFifo.begin());
    --c.u32ReadFifoCnt;
    return value;
}

// --- s2/s3 register set -------------------------------------------------------------

// The PLL locks when a legal divider (1..29) is applied by the update sequence.
void pll_update(ChipState& c, const ChipFault& f, uint32_t value) {
    // A nonzero write arms the update and drops the lock; locking happens only on a following
    // write of 0.
    const uint32_t before = c.u32PllUpdate;
    c.u32PllUpdate = value;
    if (value != 0) {
        c.u32PllLocked = 0;
        return;
    }
    // A second write of 0 without a nonzero write in between changes nothing.
    if (before == 0) return;
    const bool legal = c.u32PllDiv >= 1 && c.u32PllDiv <= 29;
    // The pll_nolock fault keeps the PLL unlocked even for a legal divider. Example: divider 15
    // locks at (15 + 1) * 25 = 400 MHz.
    c.u32PllLocked = legal && f.u8PllNoLock == 0 ? 1 : 0;
    if (c.u32PllLocked != 0) {
        c.u32PllMhz = (c.u32PllDiv + 1) * 25;
        ++c.u32PllChanges;
    }
}

// A divider written while the PLL runs changes its clock on the fly.
void pll_div(ChipState& c, uint32_t value) {
    c.u32PllDiv = value;
    // While an update is armed or the PLL is unlocked, the divider is only stored and takes effect
    // at the next update.
    if (c.u32PllUpdate != 0 || c.u32PllLocked == 0) return;
    if (value >= 1 && value <= 29) {
        c.u32PllMhz = (value + 1) * 25;
        ++c.u32PllChanges;
    } else {
        // An illegal divider (0 or above 29) written while the PLL runs drops the lock.
        c.u32PllLocked = 0;
    }
}

bool id_test_dead(const ChipFault& f, int pe, int unit) {
    // The first u8IdFail entries of ID_TEST_UNITS are dead. Example: id_fail 2 kills engine 0 unit
    // 0 and engine 3 unit 1.
    for (int n = 0; n < f.u8IdFail && n < CHIP_ID_TEST_REGS; ++n)
        if (ID_TEST_UNITS[static_cast<size_t>(n)][0] == pe && ID_TEST_UNITS[static_cast<size_t>(n)][1] == unit)
            return true;
    return false;
}

// Storage of an engine's address space (low = address bits 0-23), or nullptr.
uint32_t* engine_slot(ChipState& c, int pe, uint32_t low, int& unit, uint32_t& word) {
    unit = -1;
    // Unaligned offsets map to nothing and fall through to the misc table.
    if (low % 4 != 0) return nullptr;
    const size_t p = static_cast<size_t>(pe);
    // Offsets 0x00..0x3C are the engine's 16 general registers.
    if (low < 0x40) return &c.aau32PeRegs[p][low / 4];
    if (low >= 0x2000 && low < 0x22000) {
        // 0x2000..0x21FFF holds 32 pages of 4 KiB, one per memory controller, of which only
        // offsets 0x00C and 0x01C are stored. Example: low 0x300C is controller 1's refresh
        // interval.
        const size_t mc = (low - 0x2000) >> 12;
        if ((low & 0xFFF) == 0x00C) return &c.aau32RefreshInterval[p][mc];
        if ((low & 0xFFF) == 0x01C) return &c.aau32RefreshPeriod[p][mc];
        return nullptr;
    }
    // Eight timing words at 0x22000..0x2201C.
    if (low >= 0x22000 && low < 0x22020) return &c.aau32Timing[p][(low - 0x22000) / 4];
    // Four unit pages at 0x23000..0x26FFF, each storing only its first CHIP_UNIT_WORDS words.
    // Example: low 0x24100 gives unit 1, word 0x40.
    if (low >= 0x23000 && low < 0x27000 && (low & 0xFFF) < CHIP_UNIT_WORDS * 4) {
        unit = static_cast<int>((low - 0x23000) >> 12);
        word = (low & 0xFFF) / 4;
        return &c.aaau32Unit[p][static_cast<size_t>(unit)][word];
    }
    return nullptr;
}

uint32_t s3_read(ModelState* s, int chip, uint32_t addr) {
    ChipState& c = chip_of(s, chip);
    const ChipFault& f = fault(s, chip);
    switch (addr) {
    case ETHASH_ID_ADDR: return CHIP_ETHASH_ID;
    case GLOBAL_ID_ADDR: return CHIP_GLOBAL_ID;
    // Bit 1 set means ready; a jammed chip reports 0.
    case FIFO_EMPTY: return c.u32Jammed != 0 ? 0 : 2;
    case FIFO_CNT: return c.u32ReadFifoCnt;
    case CHIP_REMAP_EN: return c.u32ChipRemapEn;
    case PLL_OUT_EN: return c.u32PllOutEn;
    case PLL_UPDATE: return c.u32PllUpdate;
    case PLL_DIV: return c.u32PllDiv;
    case PLL_LOCK: return c.u32PllLocked;
    default: break;
    }
    // Checked after the fixed registers, so every address in the page pops one word.
    if ((addr & PAGE_MASK) == FIFO_DATA_PAGE) return fifo_pop(c);
    uint32_t k = 0;
    if (in_table(addr, CHIP_REMAP, 4, CHIP_REMAP_MAX, k)) return c.au32ChipRemap[k];
    const uint32_t top = addr >> 24;
    if (top >= PE_BASE && top < PE_BASE + CHIP_PES) {
        const int pe = static_cast<int>(top - PE_BASE);
        const uint32_t low = addr & 0xFFFFFF;
        // The flag word index reorders the engines as (pe % 3) * 4 + pe / 3. Example: engine 4
        // reads flag word 5.
        if (low == PE_FLAG_WORD) return flag_word(f, static_cast<uint32_t>((pe % 3) * 4 + pe / 3));
        int unit = -1;
        uint32_t word = 0;
        if (uint32_t* slot = engine_slot(c, pe, low, unit, word)) {
            // Identity comes from PE_IDENTITY, not from storage.
            if (unit == 0 && word == 0) return PE_IDENTITY[static_cast<size_t>(pe)];
            // A dead link-test register reads 0 whatever was written to it.
            if (unit >= 0 && word == UNIT_ID_TEST_WORD && id_test_dead(f, pe, unit)) return 0;
            return *slot;
        }
    }
    // Any address the decoders above do not claim lands in the misc table.
    return misc_read(c, addr);
}

void s3_write(ModelState* s, int chip, uint32_t addr, uint32_t value) {
    ChipState& c = chip_of(s, chip);
    const ChipFault& f = fault(s, chip);
    switch (addr) {
    case ETHASH_ID_ADDR:
    case GLOBAL_ID_ADDR:
    case FIFO_EMPTY:
    case FIFO_CNT:
    // Writes to these registers are dropped.
    case PLL_LOCK: return;  // read-only
    case CHIP_REMAP_EN: c.u32ChipRemapEn = value; return;
    case PLL_OUT_EN: c.u32PllOutEn = value; return;
    case PLL_UPDATE: pll_update(c, f, value); return;
    case PLL_DIV: pll_div(c, value); return;
    default: break;
    }
    // Writes to the FIFO data page are dropped, so no misc slot is spent on them.
    if ((addr & PAGE_MASK) == FIFO_DATA_PAGE) return;
    uint32_t k = 0;
    if (in_table(addr, CHIP_REMAP, 4, CHIP_REMAP_MAX, k)) {
        c.au32ChipRemap[k] = value;
        // Length grows to the highest index written + 1 and only a reset shrinks it. Example:
        // writing index 3 first makes the length 4, with indices 0..2 still 0.
        c.u32ChipRemapLen = std::max(c.u32ChipRemapLen, k + 1);
        return;
    }
    const uint32_t top = addr >> 24;
    if (top >= PE_BASE && top < PE_BASE + CHIP_PES) {
        const int pe = static_cast<int>(top - PE_BASE);
        const uint32_t low = addr & 0xFFFFFF;
        if (low == PE_FLAG_WORD) return;
        int unit = -1;
        uint32_t word = 0;
        if (uint32_t* slot = engine_slot(c, pe, low, unit, word)) {
            // Identity and dead link-test words ignore writes, so later reads still return the
            // fixed value or 0.
            if (unit == 0 && word == 0) return;  // PE identity
            if (unit >= 0 && word == UNIT_ID_TEST_WORD && id_test_dead(f, pe, unit)) return;
            if (unit >= 0 && word == UNIT_EVENT_WORD) {
                *slot &= value;  // a bit written 0 is cleared, a bit written 1 is kept
                return;
            }
            *slot = value;
            // Words from UNIT_REMAP_WORD upward form the unit's remap table, whose length tracks
            // the highest word written. Example: word 0x42 makes the length at least 3.
            if (unit >= 0 && word >= UNIT_REMAP_WORD) {
                uint16_t& len = c.aau16UnitRemapLen[static_cast<size_t>(pe)][static_cast<size_t>(unit)];
                len = std::max<uint16_t>(len, static_cast<uint16_t>(word - UNIT_REMAP_WORD + 1));
            }
            return;
        }
    }
    misc_write(c, addr, value);
}

// --- older chip ---------------------------------------------------------------------

uint32_t* v0_slot(ChipState& c, uint32_t addr) {
    uint32_t k = 0;
    // One refresh register per array, 128 bytes apart.
    if (in_table(addr, V0_REFRESH, V0_REFRESH_STRIDE, CHIP_ARRAYS_V0, k)) return &c.au32V0Refresh[k];
    if (in_table(addr, V0_GOOD, 4, CHIP_ARRAYS_V0, k)) return &c.au32V0Good[k];
    if (in_table(addr, V0_BLOCK_EN, V0_BLOCK_STRIDE, CHIP_V0_BLOCKS, k)) return &c.au32V0BlockEn[k];
    // CHIP_V0_BLOCKS blocks 64 KiB apart, each with a remap table of CHIP_V0_REMAP_MAX words from
    // offset 0x50. Example: 0x60010058 is block 1, entry 2.
    if (addr >= V0_BLOCK_REMAP && addr < V0_BLOCK_REMAP + CHIP_V0_BLOCKS * V0_BLOCK_STRIDE) {
        const uint32_t block = (addr - V0_BLOCK_REMAP) / V0_BLOCK_STRIDE;
        if (in_table(addr - block * V0_BLOCK_STRIDE, V0_BLOCK_REMAP, 4, CHIP_V0_REMAP_MAX, k))
            return &c.aau32V0BlockRemap[block][k];
    }
    switch (addr) {
    case V0_PLL_WORD: return &c.u32V0PllWord;
    case V0_PLL_CTRL: return &c.u32V0PllCtrl;
    case V0_PLL_APPLY: return &c.u32V0PllApply;
    case V0_REFRESH_PERIOD: return &c.u32V0RefreshPeriod;
    case V0_REFRESH_START: return &c.u32V0RefreshStart;
    case V0_REMAP_EN: return &c.u32V0RemapEn;
    default: return nullptr;
    }
}

uint32_t v0_read(ModelState* s, int chip, uint32_t addr) {
    ChipState& c = chip_of(s, chip);
    switch (addr) {
    case ETHASH_ID_ADDR: return CHIP_ETHASH_ID;
    case GLOBAL_ID_ADDR: return CHIP_GLOBAL_ID;
    // The older chip signals ready as 1, not bit 1.
    case V0_FIFO_EMPTY: return c.u32Jammed != 0 ? 0 : 1;
    case V0_FIFO_CNT: return c.u32ReadFifoCnt;
    case V0_PLL_LOCK: return c.u32PllLocked;
    default: break;
    }
    if ((addr & PAGE_MASK) == V0_FIFO_DATA_PAGE) return fifo_pop(c);
    uint32_t w = 0;
    // CHIP_ARRAYS_V0 / 32 words of flag bits, read from the fault table, not from chip state.
    if (in_table(addr, V0_FLAG_WORDS, 4, CHIP_ARRAYS_V0 / 32, w)) return flag_word(fault(s, chip), w);
    if (uint32_t* slot = v0_slot(c, addr)) return *slot;
    return misc_read(c, addr);
}

void v0_write(ModelState* s, int chip, uint32_t addr, uint32_t value) {
    ChipState& c = chip_of(s, chip);
    uint32_t k = 0;
    // Read-only registers, the FIFO data page and the flag words drop writes.
    if (addr == ETHASH_ID_ADDR || addr == GLOBAL_ID_ADDR || addr == V0_FIFO_EMPTY || addr == V0_FIFO_CNT ||
        addr == V0_PLL_LOCK || (addr & PAGE_MASK) == V0_FIFO_DATA_PAGE ||
        in_table(addr, V0_FLAG_WORDS, 4, CHIP_ARRAYS_V0 / 32, k))
        return;  // read-only
    // The test sees the control value from before this write, because the slot is stored further
    // down; writing 0x101 again drops the lock.
    if (addr == V0_PLL_CTRL) {
        // 0x101 then 1 with a PLL word set starts the PLL.
        if (value == 1 && c.u32V0PllCtrl == 0x101 && c.u32V0PllWord != 0 && fault(s, chip).u8PllNoLock == 0)
            c.u32PllLocked = 1;
        if (value == 0x101) c.u32PllLocked = 0;
    }
    // The good-array list length tracks the highest index written + 1; map_array reads only that
    // many entries.
    if (in_table(addr, V0_GOOD, 4, CHIP_ARRAYS_V0, k)) c.u32V0GoodLen = std::max(c.u32V0GoodLen, k + 1);
    if (uint32_t* slot = v0_slot(c, addr)) {
        *slot = value;
        return;
    }
    misc_write(c, addr, value);
}

// --- DRAM ---------------------------------------------------------------------------

// Logical array -> physical array by a remap table of ascending values: the physical
// array is the logical one plus the failed arrays at or below it, which is the
// logical-th good array when the values are (failed index - position).
int remap(uint32_t logical, const uint32_t* values, uint32_t len, int arrays) {
    // Adds one for each table value at or below the logical index. Example: failed arrays 2 and 5
    // give values {2, 4}; logical 4 passes both and maps to 6, the fifth good array after 0, 1, 3,
    // 4. Results at or past the array count return -1.
    uint32_t physical = logical;
    for (uint32_t k = 0; k < len; ++k)
        if (values[k] <= logical) ++physical;
    return physical < static_cast<uint32_t>(arrays) ? static_cast<int>(physical) : -1;
}

uint32_t corrupt(uint32_t value) { return value ^ CORRUPT_MASK; }

}  // namespace

bool model_chip_present(const ModelState* pstState, int chip) {
    // Out-of-range indices are never present; otherwise the slot must be populated and the chip
    // not faulted as absent.
    if (chip < 0 || chip >= MODEL_CHIPS) return false;
    return pstState->stBoard.au8Populated[static_cast<size_t>(chip)] != 0 && fault(pstState, chip).u8Absent == 0;
}

uint32_t model_chip_read(ModelState* pstState, int chip, uint32_t addr) {
    // An absent chip reads 0 and its transfer is not counted.
    if (!model_chip_present(pstState, chip)) return 0;
    ++chip_of(pstState, chip).u32Xfers;
    return old_chips(pstState) ? v0_read(pstState, chip, addr) : s3_read(pstState, chip, addr);
}

void model_chip_write(ModelState* pstState, int chip, uint32_t addr, uint32_t value) {
    if (!model_chip_present(pstState, chip)) return;
    ++chip_of(pstState, chip).u32Xfers;
    if (old_chips(pstState))
        v0_write(pstState, chip, addr, value);
    else
        s3_write(pstState, chip, addr, value);
    // Runs after every accepted write, whichever register it touched, so DRAM and DAG state always
    // follow the registers.
    model_dram_update(pstState, chip);
    model_dag_chip_changed(pstState, chip);
}

void model_chip_reset(ModelState* pstState, int chip) {
    if (chip < 0 || chip >= MODEL_CHIPS) return;
    ChipState& c = chip_of(pstState, chip);
    // Bumping the generation makes every DRAM frame of this chip stale without walking the map.
    const uint32_t generation = c.u32Generation + 1;
    const uint32_t takesJobs = c.u32TakesJobs;  // the driver's list, not the chip's
    // Every other field returns to its default, including PLL, remap tables, FIFO and jam state.
    c = ChipState{};
    c.u32Generation = generation;
    c.u32TakesJobs = takesJobs;
    model_dram_update(pstState, chip);
}

int model_chip_map_array(const ModelState* pstState, int chip, int table, uint32_t logical) {
    // Table -1 is the chip-wide remap; 0..CHIP_PES * CHIP_UNITS - 1 picks engine table /
    // CHIP_UNITS, unit table % CHIP_UNITS.
    if (chip < 0 || chip >= MODEL_CHIPS || table < -1 || table >= CHIP_PES * CHIP_UNITS) return -1;
    const ChipState& c = pstState->astChips[static_cast<size_t>(chip)];
    const int arrays = chip_arrays(pstState);
    if (old_chips(pstState)) {
        // Older chips: with remap enable at 1 the logical index reads straight from the good-array
        // list; otherwise arrays map to themselves.
        if (c.u32V0RemapEn != 1) return logical < static_cast<uint32_t>(arrays) ? static_cast<int>(logical) : -1;
        return logical < c.u32V0GoodLen ? static_cast<int>(c.au32V0Good[logical]) : -1;
    }
    if (table < 0) {
        // The chip-wide table applies only while its enable register holds exactly 1.
        if (c.u32ChipRemapEn != 1) return logical < static_cast<uint32_t>(arrays) ? static_cast<int>(logical) : -1;
        return remap(logical, c.au32ChipRemap.data(), c.u32ChipRemapLen, arrays);
    }
    const auto& unit = c.aaau32Unit[static_cast<size_t>(table / CHIP_UNITS)][static_cast<size_t>(table % CHIP_UNITS)];
    // A unit table applies only while its enable word holds 2.
    if (unit[UNIT_REMAP_EN_WORD] != 2) return logical < static_cast<uint32_t>(arrays) ? static_cast<int>(logical) : -1;
    return remap(logical, unit.data() + UNIT_REMAP_WORD,
                 c.aau16UnitRemapLen[static_cast<size_t>(table / CHIP_UNITS)][static_cast<size_t>(table % CHIP_UNITS)],
                 arrays);
}

bool model_chip_fifo_ready(const ModelState* pstState, int chip) {
    return model_chip_present(pstState, chip) && pstState->astChips[static_cast<size_t>(chip)].u32Jammed == 0;
}

void model_chip_frame_write(ModelState* pstState, int chip, uint32_t addr, const uint32_t* words, uint32_t count) {
    // An absent or jammed chip drops the whole write.
    if (!model_chip_fifo_ready(pstState, chip)) return;
    ChipState& c = chip_of(pstState, chip);
    const ChipFault& f = fault(pstState, chip);
    const uint64_t now = model_now_ms();
    for (uint32_t w = 0; w < count; ++w) {
        const uint32_t a = addr + w;
        // Address bits 22 and up select the logical array, the low 22 bits the word inside it.
        const int physical = model_chip_map_array(pstState, chip, -1, a >> 22);
        if (physical < 0) continue;  // beyond the chip's memory
        // A stuck array jams the chip and abandons the remaining words; words already stored stay.
        if (f.au8Array[static_cast<size_t>(physical)] == ARRAY_STUCK) {
            c.u32Jammed = 1;
            return;
        }
        const uint32_t physWord = (static_cast<uint32_t>(physical) << 22) | (a & 0x3FFFFF);
        Frame& frame = dram()[frame_key(chip, physWord)];
        // A frame left from an earlier generation is cleared before the new word goes in.
        if (frame.u32Generation != c.u32Generation) frame = Frame{c.u32Generation, 0, {}};
        frame.u64WrittenMs = now;
        frame.au32Words[physWord % QSPI_FRAME_WORDS] = words[w];
    }
}

void model_chip_frame_read(ModelState* pstState, int chip, uint32_t addr, uint32_t count) {
    if (!model_chip_fifo_ready(pstState, chip)) return;
    ChipState& c = chip_of(pstState, chip);
    const ChipFault& f = fault(pstState, chip);
    const uint64_t now = model_now_ms();
    for (uint32_t w = 0; w < count; ++w) {
        const uint32_t a = addr + w;
        const int physical = model_chip_map_array(pstState, chip, -1, a >> 22);
        // Stays the value when the address maps to no physical array.
        uint32_t value = UNMAPPED_WORD ^ a;
        if (physical >= 0) {
            const uint8_t kind = f.au8Array[static_cast<size_t>(physical)];
            if (kind == ARRAY_STUCK) {
                c.u32Jammed = 1;
                return;
            }
            const uint32_t physWord = (static_cast<uint32_t>(physical) << 22) | (a & 0x3FFFFF);
            const auto it = dram().find(frame_key(chip, physWord));
            const bool held = it != dram().end() && it->second.u32Generation == c.u32Generation;
            // A word never written in this generation reads 0.
            value = held ? it->second.au32Words[physWord % QSPI_FRAME_WORDS] : 0;
            // Bad arrays always corrupt; weak arrays corrupt only their first au32WeakFrames
            // frames; written frames corrupt once model_dram_decayed reports them decayed.
            const uint32_t frameInArray = (a & 0x3FFFFF) / QSPI_FRAME_WORDS;
            if (kind == ARRAY_BAD ||
                (kind == ARRAY_WEAK && frameInArray < f.au32WeakFrames[static_cast<size_t>(physical)]) ||
                (held && model_dram_decayed(pstState, chip, physical, it->second.u64WrittenMs, now)))
                value = corrupt(value);
        }
        // Words beyond CHIP_READ_FIFO are dropped, while the loop goes on reading the rest.
        if (c.u32ReadFifoCnt < CHIP_READ_FIFO) c.au32ReadFifo[c.u32ReadFifoCnt++] = value;
    }
}

// --- faults -------------------------------------------------------------------------

namespace {

bool read_bool(const cJSON* item, uint8_t& out) {
    if (!cJSON_IsBool(item)) return false;
    out = cJSON_IsTrue(item) ? 1 : 0;
    return true;
}

// Accepts only a whole number in [0, hi].
bool read_uint(const cJSON* item, double hi, uint32_t& out) {
    if (!cJSON_IsNumber(item) || item->valuedouble < 0 || item->valuedouble > hi ||
        std::floor(item->valuedouble) != item->valuedouble)
        return false;
    out = static_cast<uint32_t>(item->valuedouble);
    return true;
}

// Kind 0 sets a flag bit; any other kind overwrites the array's kind, so the last key naming an
// array decides. Stops at the first bad element.
bool read_arrays(const cJSON* item, ChipFault& f, uint8_t kind) {
    if (!cJSON_IsArray(item)) return false;
    for (const cJSON* e = item->child; e != nullptr; e = e->next) {
        uint32_t array = 0;
        if (!read_uint(e, CHIP_ARRAYS - 1, array)) return false;
        if (kind == 0)
            f.au32Flagged[array / 32] |= 1u << (array % 32);
        else
            f.au8Array[array] = kind;
    }
    return true;
}

// Each element must be an object with an array index and a frame count up to
// CHIP_FRAMES_PER_ARRAY; it marks the array weak.
bool read_weak(const cJSON* item, ChipFault& f) {
    if (!cJSON_IsArray(item)) return false;
    for (const cJSON* e = item->child; e != nullptr; e = e->next) {
        uint32_t array = 0;
        uint32_t frames = 0;
        if (!cJSON_IsObject(e) || !read_uint(cJSON_GetObjectItemCaseSensitive(e, "array"), CHIP_ARRAYS - 1, array) ||
            !read_uint(cJSON_GetObjectItemCaseSensitive(e, "frames"), CHIP_FRAMES_PER_ARRAY, frames))
            return false;
        f.au8Array[array] = ARRAY_WEAK;
        f.au32WeakFrames[array] = frames;
    }
    return true;
}

}  // namespace

int model_chip_fault_parse(const cJSON* entry, ChipFault& stFault, std::string& err) {
    if (!cJSON_IsObject(entry)) {
        err = "a fault must be an object";
        return -1;
    }
    // Built in a local copy, so stFault changes only when every key parses.
    ChipFault f;
    for (const cJSON* m = entry->child; m != nullptr; m = m->next) {
        const std::string name = m->string != nullptr ? m->string : "";
        uint32_t idFail = 0;
        bool ok = true;
        // Chip location keys sit in the same object and are skipped.
        if (name == "qspi" || name == "cs") continue;
        if (name == "absent") ok = read_bool(m, f.u8Absent);
        else if (name == "pll_nolock") ok = read_bool(m, f.u8PllNoLock);
        else if (name == "flood") ok = read_bool(m, f.u8Flood);
        else if (name == "silent") ok = read_bool(m, f.u8Silent);
        else if (name == "frame_hang") ok = read_bool(m, f.u8FrameHang);
        else if (name == "irq_fail") ok = read_bool(m, f.u8IrqFail);
        else if (name == "id_fail") {
            // A count of link-test registers to kill, 0..CHIP_ID_TEST_REGS; see id_test_dead.
            ok = read_uint(m, CHIP_ID_TEST_REGS, idFail);
            f.u8IdFail = static_cast<uint8_t>(idFail);
        } else if (name == "bad") ok = read_arrays(m, f, ARRAY_BAD);
        else if (name == "stuck") ok = read_arrays(m, f, ARRAY_STUCK);
        else if (name == "flagged") ok = read_arrays(m, f, 0);
        else if (name == "weak") ok = read_weak(m, f);
        else {
            // The name is cut to 40 characters in the message.
            err = "unknown fault \"" + name.substr(0, 40) + "\"";
            return -1;
        }
        if (!ok) {
            err = "fault \"" + name + "\" has a bad value (arrays 0..383, id_fail 0..4, weak {array, frames})";
            return -1;
        }
    }
    stFault = f;
    return 0;
}

// --- status -------------------------------------------------------------------------

namespace {

void add(cJSON* o, const char* name, double v) { cJSON_AddNumberToObject(o, name, v); }

cJSON* words(const uint32_t* values, size_t n) {
    cJSON* arr = cJSON_CreateArray();
    for (size_t i = 0; i < n; ++i) cJSON_AddItemToArray(arr, cJSON_CreateNumber(values[i]));
    return arr;
}

const char* refresh_state(const ChipState& c, bool old) {
    // Reports "on", "off" or "unset" only when every counted register agrees, otherwise "mixed".
    uint32_t on = 0;
    uint32_t off = 0;
    uint32_t unset = 0;
    uint32_t total = 0;
    auto count = [&](uint32_t v) {
        ++total;
        on += v == CHIP_REFRESH_ON ? 1 : 0;
        off += v == CHIP_REFRESH_OFF ? 1 : 0;
        unset += v == 0 ? 1 : 0;
    };
    // Older chips count their per-array refresh registers; s2/s3 chips count every engine's
    // controller refresh intervals.
    if (old) {
        for (uint32_t v : c.au32V0Refresh) count(v);
    } else {
        for (const auto& pe : c.aau32RefreshInterval)
            for (uint32_t v : pe) count(v);
    }
    if (on == total) return "on";
    if (off == total) return "off";
    if (unset == total) return "unset";
    return "mixed";
}

cJSON* remap_json(const ChipState& c, bool old) {
    cJSON* r = cJSON_CreateObject();
    if (old) {
        add(r, "enabled", c.u32V0RemapEn);
        add(r, "good_count", c.u32V0GoodLen);
        // Counts blocks whose enable register holds 2.
        add(r, "blocks_enabled", static_cast<double>(std::count(c.au32V0BlockEn.begin(), c.au32V0BlockEn.end(), 2u)));
        cJSON_AddItemToObject(r, "good", words(c.au32V0Good.data(), c.u32V0GoodLen));
        return r;
    }
    add(r, "enabled", c.u32ChipRemapEn);
    cJSON_AddItemToObject(r, "values", words(c.au32ChipRemap.data(), c.u32ChipRemapLen));
    int enabled = 0;
    bool match = true;
    for (size_t pe = 0; pe < CHIP_PES; ++pe) {
        for (size_t u = 0; u < CHIP_UNITS; ++u) {
            const auto& page = c.aaau32Unit[pe][u];
            if (page[UNIT_REMAP_EN_WORD] != 2) continue;
            ++enabled;
            const uint32_t len = c.aau16UnitRemapLen[pe][u];
            // True only when every enabled unit table matches the chip table in length and values;
            // stays true when no unit is enabled.
            match = match && len == c.u32ChipRemapLen &&
                    std::equal(page.begin() + UNIT_REMAP_WORD, page.begin() + UNIT_REMAP_WORD + len,
                               c.au32ChipRemap.begin());
        }
    }
    add(r, "units_enabled", enabled);
    cJSON_AddBoolToObject(r, "units_match", match);
    return r;
}

cJSON* fault_json(const ChipFault& f) {
    cJSON* o = cJSON_CreateObject();
    add(o, "absent", f.u8Absent);
    add(o, "id_fail", f.u8IdFail);
    add(o, "pll_nolock", f.u8PllNoLock);
    add(o, "flood", f.u8Flood);
    add(o, "silent", f.u8Silent);
    add(o, "frame_hang", f.u8FrameHang);
    add(o, "irq_fail", f.u8IrqFail);
    cJSON* bad = cJSON_AddArrayToObject(o, "bad");
    cJSON* weak = cJSON_AddArrayToObject(o, "weak");
    cJSON* stuck = cJSON_AddArrayToObject(o, "stuck");
    cJSON* flagged = cJSON_AddArrayToObject(o, "flagged");
    // au8Array holds one kind per array, so an array appears in at most one of bad, stuck and
    // weak, but may also be flagged.
    for (int a = 0; a < CHIP_ARRAYS; ++a) {
        const uint8_t kind = f.au8Array[static_cast<size_t>(a)];
        if (kind == ARRAY_BAD) cJSON_AddItemToArray(bad, cJSON_CreateNumber(a));
        if (kind == ARRAY_STUCK) cJSON_AddItemToArray(stuck, cJSON_CreateNumber(a));
        if (kind == ARRAY_WEAK) {
            cJSON* w = cJSON_CreateObject();
            add(w, "array", a);
            add(w, "frames", f.au32WeakFrames[static_cast<size_t>(a)]);
            cJSON_AddItemToArray(weak, w);
        }
        if ((f.au32Flagged[static_cast<size_t>(a / 32)] >> (a % 32)) & 1u) cJSON_AddItemToArray(flagged, cJSON_CreateNumber(a));
    }
    return o;
}

}  // namespace

cJSON* model_chips_to_json(const ModelState& s) {
    cJSON* chips = cJSON_CreateArray();
    const bool old = old_chips(&s);
    for (int chip = 0; chip < MODEL_CHIPS; ++chip) {
        const ChipState& c = s.astChips[static_cast<size_t>(chip)];
        cJSON* o = cJSON_CreateObject();
        // Chip index is qspi * AXI_CS_NUM + cs.
        add(o, "qspi", chip / AXI_CS_NUM);
        add(o, "cs", chip % AXI_CS_NUM);
        add(o, "populated", model_chip_present(&s, chip) ? 1 : 0);
        add(o, "pll_locked", c.u32PllLocked);
        if (old) {
            add(o, "pll_word", c.u32V0PllWord);
        } else {
            // Clock is reported only while the PLL is locked and its output enable holds 1.
            add(o, "clock_mhz", c.u32PllLocked != 0 && c.u32PllOutEn == 1 ? c.u32PllMhz : 0);
            add(o, "pll_div", c.u32PllDiv);
            add(o, "pll_changes", c.u32PllChanges);
            cJSON_AddItemToObject(o, "dram_timing", words(c.aau32Timing[0].data() + 1, 4));
            add(o, "refresh_period", c.aau32RefreshPeriod[0][0]);
            add(o, "mc_start", c.aau32Timing[5][5]);
        }
        cJSON_AddStringToObject(o, "refresh", refresh_state(c, old));
        cJSON_AddItemToObject(o, "remap", remap_json(c, old));
        add(o, "read_fifo", c.u32ReadFifoCnt);
        add(o, "jammed", c.u32Jammed);
        // The generation counts resets of this chip.
        add(o, "resets", c.u32Generation);
        add(o, "xfers", c.u32Xfers);
        cJSON_AddStringToObject(o, "readiness", model_readiness_text(model_chip_readiness(&s, chip, true)));
        add(o, "takes_jobs", c.u32TakesJobs);
        add(o, "has_job", c.u32HasJob);
        add(o, "hashing", model_chip_hashes(&s, chip) ? 1 : 0);
        add(o, "jobs_without_dag", c.u32JobsNoDag);
        add(o, "jobs_other_epoch", c.u32JobsOtherEpoch);
        add(o, "hashes", static_cast<double>(c.u64Hashes));
        add(o, "results", c.u32Results);
        model_dag_chip_json(s, chip, o);
        cJSON_AddItemToObject(o, "faults", fault_json(s.stBoard.astFaults[static_cast<size_t>(chip)]));
        cJSON_AddItemToArray(chips, o);
    }
    return chips;
}

}  // namespace hwmodel
