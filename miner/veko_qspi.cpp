/*
 * Gives the miner its register, transfer and chip set-up layer. Register reads and writes go
 * through the mapped AXI window under g_stRegMutex. Chip transfers go to the kernel as ioctl
 * records, while frame transfers drive a channel's master through its registers and poll the
 * chip's FIFO. Chip bring-up is PLL, then DRAM refresh and timing, then the remap of failed
 * arrays, with separate paths for the older board (boardVer 0). The shared state is g_stAxiPriv's
 * two fail lists: word 0 of an entry in aaau32FailArray marks a chip as working and is zeroed when
 * a chip is dropped, and aaau32FailArrayCopy holds the list entries the remap is built from.
 */
#include "veko_qspi.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "axi_driver.h"
#include "devseam.h"
#include "hwkit.h"
#include "veko.h"
#include "veko_cfg.h"

// Serializes every access to the register window and its unmapping, so the mapping cannot go away
// between an offset check and the access that follows it.
pthread_mutex_t g_stRegMutex = PTHREAD_MUTEX_INITIALIZER;
// Upper bound on polling reads: FIFO ready, frame done, FIFO fill count and PLL lock. Each round
// is one register read or one chip transfer, so the real time depends on the transfer speed.
int32_t g_s32CntMax = 100000;
// Number of PLL lock reads made on the older chip before it is given up.
int32_t g_s32TryNum = 1;

namespace {

// Holds g_stRegMutex for one scope, so every early return in the register functions also unlocks.
// Copying is deleted so no second unlock can happen.
class RegLock {
public:
    RegLock() { pthread_mutex_lock(&g_stRegMutex); }
    ~RegLock() { pthread_mutex_unlock(&g_stRegMutex); }
    RegLock(const RegLock&) = delete;
    RegLock& operator=(const RegLock&) = delete;
};

// Called under g_stRegMutex: the exit unmaps the window under it too.
bool reg_offset_valid(uint32_t offset) {
    // Refuses a null mapping, an offset past the last whole word, and any offset that is not word
    // aligned. For example, offset 6 fails because 6 & 3 is 2.
    if (g_stAxiPriv.pvAxiAddr == nullptr || offset > AXI_REG_WINDOW_SIZE - 4 || (offset & 3) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "register access refused: offset 0x%x\n", offset);
        return false;
    }
    return true;
}

// Takes either fail list. A chip counts as working while word 0 of its entry is nonzero.
bool chip_works(const uint32_t (&failArray)[AXI_QSPI_NUM][AXI_CS_NUM][128], int qspi, int cs) {
    return failArray[qspi][cs][0] != 0;
}

void channel_log(int qspi) {
    // The values start at 0, so a refused read is logged as 0.
    uint32_t chEn = 0;
    uint32_t csEn = 0;
    axi_read_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_CH_EN), &chEn);
    axi_read_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_CS_EN), &csEn);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "qspi=%d, ch_en=0x%x\n", qspi, chEn);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "qspi=%d, cs_en=0x%x\n", qspi, csEn);
}

// Hands the chips to the PL side. In a single-chip run, only the selected chip's channel and
// chip-select bit are enabled. Otherwise each channel in use gets one chip-select bit per chip
// whose reload-list entry is nonzero: chips 0 and 2 give mask 0b101.
void channel_switch_to_pl() {
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "switch to pl\n");
    const AXI_PRIV_S& priv = g_stAxiPriv;
    if (veko_single_chip_run()) {
        int qspi = priv.s32QspiSel;
        if (!axi_chip_in_board(qspi, priv.s32CsSel)) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "switch to pl: chip out of range qspi=%d, cs=%d\n",
                            qspi, priv.s32CsSel);
            return;
        }
        axi_write_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_CH_EN), 1);
        axi_write_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_CS_EN), 1u << priv.s32CsSel);
        channel_log(qspi);
        return;
    }
    for (int qspi = 0; qspi < priv.s32QspiUsed && qspi < AXI_QSPI_NUM; ++qspi) {
        uint32_t mask = 0;
        for (int cs = 0; cs < priv.s32CsUsed && cs < AXI_CS_NUM; ++cs) {
            if (chip_works(priv.aaau32FailArrayCopy, qspi, cs)) {
                mask |= 1u << cs;
            }
        }
        // A channel without any chip keeps its channel enable as it was, while its chip-select
        // mask is still written as 0.
        if (mask != 0) {
            axi_write_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_CH_EN), 1);
        }
        axi_write_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_CS_EN), mask);
        channel_log(qspi);
    }
}

// Returns channels to the PS side. It clears both enables of every channel that has a working chip
// in the live fail list, or of every channel when mode is 1, and logs all channels either way.
void channel_switch_to_ps(int mode) {
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "switch to ps\n");
    for (int qspi = 0; qspi < AXI_QSPI_NUM; ++qspi) {
        bool anyWorking = false;
        for (int cs = 0; cs < AXI_CS_NUM; ++cs) {
            anyWorking = anyWorking || chip_works(g_stAxiPriv.aaau32FailArray, qspi, cs);
        }
        if (mode == 1 || anyWorking) {
            axi_write_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_CH_EN), 0);
            axi_write_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_CS_EN), 0);
        }
        channel_log(qspi);
    }
}

}  // namespace

int axi_write_reg(uint32_t offset, uint32_t value) {
    // The lock covers both the check and the write, so an unmap cannot slip in between them.
    RegLock lock;
    if (!reg_offset_valid(offset)) {
        return -1;
    }
    seam_reg_write(g_stAxiPriv.pvAxiAddr, offset, value);
    return 0;
}

int axi_read_reg(uint32_t offset, uint32_t* value) {
    RegLock lock;
    // A refused read reports 0, which the pollers take as not ready.
    if (!reg_offset_valid(offset)) {
        *value = 0;
        return -1;
    }
    *value = seam_reg_read(g_stAxiPriv.pvAxiAddr, offset);
    return 0;
}

// Read-modify-write held under one lock, so bit changes made through these functions do not
// overwrite each other. A bit of 32 or more leaves the register untouched and returns 0.
int axi_write_reg_bit(uint32_t offset, uint32_t bit, int set) {
    RegLock lock;
    if (!reg_offset_valid(offset)) {
        return -1;
    }
    if (bit >= 32) {
        return 0;
    }
    uint32_t value = seam_reg_read(g_stAxiPriv.pvAxiAddr, offset);
    value = set ? (value | (1u << bit)) : (value & ~(1u << bit));
    seam_reg_write(g_stAxiPriv.pvAxiAddr, offset, value);
    return 0;
}

void* axi_get_mmap_base() {
    // Read without the lock; it is null once the window has been unmapped.
    return g_stAxiPriv.pvAxiAddr;
}

void axi_unmap_reg_window() {
    // Unmaps under the lock so no access is in flight on the old mapping. A second call does
    // nothing.
    RegLock lock;
    if (g_stAxiPriv.pvAxiAddr != nullptr) {
        seam_munmap(g_stAxiPriv.pvAxiAddr, AXI_REG_WINDOW_SIZE);
        g_stAxiPriv.pvAxiAddr = nullptr;
    }
}

int veko_qspi_channel_switch(int direction, int mode) {
    // Direction 1 goes to the PL side and any other value to the PS side. The result is always 0.
    if (direction == 1) {
        channel_switch_to_pl();
    } else {
        channel_switch_to_ps(mode);
    }
    return 0;
}

// Sends the kernel the board layout, the PE range and one ok byte per chip: 1 when word 0 of the
// live fail entry is nonzero. It returns the ioctl result.
int veko_qspi_cfg_board_info() {
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "cfg board info enter\n");
    AXI_BOARD_INFO_S info;
    info.s32BoardVer = g_stCfgParam.boardVer;
    info.s32QspiUsed = g_stAxiPriv.s32QspiUsed;
    info.s32CsUsed = g_stAxiPriv.s32CsUsed;
    info.s32CsSel = g_stAxiPriv.s32CsSel;
    info.s32QspiSel = g_stAxiPriv.s32QspiSel;
    for (int qspi = 0; qspi < AXI_QSPI_NUM; ++qspi) {
        for (int cs = 0; cs < AXI_CS_NUM; ++cs) {
            info.aau8ChipOk[qspi][cs] = chip_works(g_stAxiPriv.aaau32FailArray, qspi, cs) ? 1 : 0;
        }
    }
    info.s32StartPe = g_stCfgParam.startPe;
    info.s32EndPe = g_stCfgParam.endPe;
    int ret = seam_ioctl(g_stAxiPriv.s32AxiFd, AXI_IOC_BOARD_INFO, &info);
    if (ret != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "cfg fail erray to kernel failed\n");
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "cfg board info finish\n");
    return ret;
}


namespace {

// When this file exists, veko_qspi_get_freq prefers the frequency recorded for a chip after its
// last successful PLL switch.
constexpr const char* kPllTxt = "/mnt/pll.txt";
constexpr int kGpioResetBase = 36;     // channel c's chips hang on GPIO 36 + c
constexpr uint32_t kClkCfg = 35;
constexpr uint32_t kClkUpdate = 0x7F000;
constexpr uint32_t kLinkTestValue = 0x12345678;
constexpr uint32_t kLinkTestReg = QSPI_UNIT_BASE + 0x10;  // of four units across the chip
// The same unit register in four PE/unit pairs. axi_qspi_wr_reg_check stops at the first one that
// reads back kLinkTestValue.
constexpr std::array<uint32_t, 4> kLinkTestRegs = {
    qspi_unit_reg(kLinkTestReg, 0, 0), qspi_unit_reg(kLinkTestReg, 3, 1), qspi_unit_reg(kLinkTestReg, 5, 2),
    qspi_unit_reg(kLinkTestReg, 11, 3)};
// Pins the address computed for the last entry, so a change to qspi_unit_reg's layout fails the
// build.
static_assert(kLinkTestRegs[3] == 0x6B026010);
// write_verified writes at most seven times: once, then up to six rewrites.
constexpr int kRefreshRewrites = 6;
constexpr int kFailLimit = 128;        // fail-list words used on s2/s3 boards
constexpr int kFailLimitV0 = 32;       // and on the older board
// Test range of vmc_check_v0, inclusive: eight arrays, each written and read twice.
constexpr uint32_t kVmcTestFirst = 208;
constexpr uint32_t kVmcTestLast = 215;
// Word limit of one frame transfer and the size of the older chip's test pattern.
constexpr int kFrameWords = 32;

// Older chip: PLL and DRAM set-up registers.
constexpr uint32_t kV0PllWord = 0x60440018;
constexpr uint32_t kV0PllCtrl = 0x6044001C;
constexpr uint32_t kV0PllLock = 0x60440020;
constexpr uint32_t kV0PllApply = 0x60440024;
constexpr uint32_t kV0Refresh = 0x6047000C;
// ddr_refresh_v0 steps through its registers by this many bytes from kV0Refresh.
constexpr uint32_t kV0RefreshStride = 128;
constexpr uint32_t kV0RefreshPeriod = 0x60460020;
constexpr uint32_t kV0RefreshStart = 0x60460024;

// Timing words for one chip frequency. write_timing puts t1, t2, kTimingT3 and t4 in four
// consecutive registers of each PE.
struct TimingRow {
    int mhz;
    uint32_t t1;
    uint32_t t2;
    uint32_t t4;
};
// The third timing word is the same for every row.
constexpr uint32_t kTimingT3 = 1;

// s2 chips; 400 and 425 MHz share a row.
constexpr std::array<TimingRow, 15> kS2Timing = {{
    {375, 0x13060E01, 0x00070006, 0x700},
    {400, 0x14060E01, 0x00070006, 0x800},
    {425, 0x14060E01, 0x00070006, 0x800},
    {450, 0x17071001, 0x00080007, 0x900},
    {475, 0x18081101, 0x00090008, 0x900},
    {500, 0x19081201, 0x00090008, 0x900},
    {525, 0x1B081301, 0x000A0008, 0xA00},
    {550, 0x1C091401, 0x000A0009, 0xA00},
    {575, 0x1D091501, 0x000B0009, 0xB00},
    {600, 0x1E091501, 0x000B0009, 0xB00},
    {625, 0x200A1601, 0x000C000A, 0xC00},
    {650, 0x210A1701, 0x000C000A, 0xC00},
    {675, 0x220B1801, 0x000D000B, 0xD00},
    {700, 0x23091901, 0x000C0009, 0xD00},
    {750, 0x26081B01, 0x000C000A, 0xE00},
}};

// s3 chips; 575 and 600 MHz share a row.
constexpr std::array<TimingRow, 8> kS3Timing = {{
    {425, 0x10070A00, 0x00080007, 0x600},
    {450, 0x11070A00, 0x00080007, 0x600},
    {475, 0x12070B00, 0x00080007, 0x600},
    {500, 0x12080B00, 0x00090008, 0x700},
    {525, 0x13080C00, 0x00090008, 0x700},
    {550, 0x14080C00, 0x00090008, 0x700},
    {575, 0x16090D00, 0x000A0009, 0x800},
    {600, 0x16090D00, 0x000A0009, 0x800},
}};
// An s3 frequency that is not in the table gets this row. Because 550 is in kS3Timing, s3_timing
// always returns a row.
constexpr int kS3FallbackMhz = 550;

// s2_timing's search for the next row up relies on this ascending order. s3_timing matches exact
// values only, so it does not need it.
static_assert(std::is_sorted(kS2Timing.begin(), kS2Timing.end(),
                             [](const TimingRow& a, const TimingRow& b) { return a.mhz < b.mhz; }));

bool old_board() {
    // Board version 0 selects the older chip's registers, list limits and set-up paths throughout
    // this file.
    return g_stCfgParam.boardVer == 0;
}

// Chip positions that come from outside (files, requests) are checked before use.
bool chip_checked(int qspi, int cs, const char* who) {
    // The caller's name goes into the log line, so a refused chip can be traced to the request
    // that carried it.
    if (axi_chip_in_board(qspi, cs)) {
        return true;
    }
    hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "%s: chip qspi=%d, cs=%d is outside the board, refused\n", who, qspi, cs);
    return false;
}

// A transfer goes to one chip, or to chip select 12 of the broadcast block.
bool xfer_target_ok(int qspi, int cs) {
    // Frames are checked against the same rule.
    return axi_chip_in_board(qspi, cs) || (qspi == AXI_QSPI_BROADCAST && cs == QSPI_BROADCAST_CS);
}

void drop_chip(int qspi, int cs) {
    // Zeroes word 0 of the live fail entry, not of the reload list, so chip_works, the board info
    // and the PS switch see the chip as gone. Positions off the board, such as the broadcast
    // block, are left alone.
    if (axi_chip_in_board(qspi, cs)) {
        g_stAxiPriv.aaau32FailArray[qspi][cs][0] = 0;
    }
}

// Busy wait for waits of a few microseconds, where a sleep would oversleep.
void delay_us(long us) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000L;
        if (elapsed >= us) {
            return;
        }
    }
}

int xfer(int qspi, int cs, uint32_t addr, uint32_t* words, int count, int dir, uint8_t flag) {
    // Accepts 1..AXI_QSPI_XFER_WORDS words to one chip or to the broadcast target.
    if (!xfer_target_ok(qspi, cs) || count < 1 || count > AXI_QSPI_XFER_WORDS || words == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "qspi transfer refused: qspi=%d, cs=%d, addr=0x%x, count=%d\n", qspi,
                        cs, addr, count);
        return -1;
    }
    AXI_QSPI_XFER_S rec;
    rec.u32Addr = addr;
    rec.s32Qspi = qspi;
    rec.s32Cs = cs;
    rec.s32Len = count;
    rec.s32Dir = dir;
    rec.u8Flag = flag;
    size_t bytes = sizeof(uint32_t) * static_cast<size_t>(count);
    // Direction 1 is a write and sends the words. Direction 0 is a read and copies the record's
    // data back after the ioctl, whatever the ioctl returned. The result is the ioctl's.
    if (dir == 1) {
        std::memcpy(rec.au32Data, words, bytes);
    }
    int ret = seam_ioctl(g_stAxiPriv.s32AxiFd, AXI_IOC_QSPI_XFER, &rec);
    if (dir == 0) {
        std::memcpy(words, rec.au32Data, bytes);
    }
    return ret;
}

uint32_t fifo_empty_addr() {
    // The FIFO status register lies at a different address on each board generation.
    return old_board() ? QSPI_FIFO_EMPTY_ADDR_V0 : QSPI_FIFO_EMPTY_ADDR;
}

bool fifo_ready(uint32_t value) {
    // The older board is ready only on exactly 1, the newer one whenever bit 1 is set. A value of
    // 3 is ready on the newer board and not on the older one.
    return old_board() ? value == 1 : (value & 2u) != 0;
}

// A frame's wait that timed out: logged with what was waited for and its last value, and
// the chip is dropped.
int frame_timeout(int qspi, int cs, uint32_t addr, bool write, const char* what, uint32_t value) {
    // Always -1. The chip select is logged in hex, and the address is labelled fwaddr or fraddr by
    // direction.
    hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "qspi=%d, cs=0x%x, %s=0x%x, %s=0x%x, timeout\n", qspi, cs,
                    write ? "fwaddr" : "fraddr", addr, what, value);
    drop_chip(qspi, cs);
    return -1;
}

// Waits for the chip's write FIFO; a chip that never gets ready is dropped.
int wait_write_fifo(int qspi, int cs, uint32_t addr, bool write) {
    uint32_t value = 0;
    // One single read per round; on time-out, the last value read is what gets logged.
    for (int32_t n = 0; n < g_s32CntMax; ++n) {
        veko_qspi_single_rd(qspi, cs, fifo_empty_addr(), &value);
        if (fifo_ready(value)) {
            return 0;
        }
    }
    return frame_timeout(qspi, cs, addr, write, "fifo_empty", value);
}

// Starts the frame on the master and waits for its done bit as long as for a FIFO; a
// master that never reports done drops the chip as a FIFO that never gets ready does.
// The start bit is cleared either way. 0 / -1 (time-out, or the window refused access).
int frame_start(int qspi, int cs, uint32_t addr, bool write) {
    // The loop ends at the done bit, at a refused status read, or after g_s32CntMax reads.
    const uint32_t ctrl = axi_qspi_reg(qspi, AXI_REG_QSPI_CTRL);
    if (axi_write_reg_bit(ctrl, 0, 1) != 0) {
        return -1;
    }
    uint32_t status = 0;
    bool done = false;
    int rc = 0;
    for (int32_t n = 0; n < g_s32CntMax && !done && rc == 0; ++n) {
        rc = axi_read_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_STATUS), &status);
        done = (status & 1u) != 0;
    }
    // The start bit is cleared before the outcome is judged. A refusal here or in the reads gives
    // -1 without dropping the chip.
    if (axi_write_reg_bit(ctrl, 0, 0) != 0 || rc != 0) {
        return -1;
    }
    return done ? 0 : frame_timeout(qspi, cs, addr, write, "frame_done", status);
}

bool frame_args_ok(int qspi, int cs, const void* words, int count) {
    // A frame carries 1 to 32 words.
    if (xfer_target_ok(qspi, cs) && words != nullptr && count >= 1 && count <= kFrameWords) {
        return true;
    }
    hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "qspi frame refused: qspi=%d, cs=%d, count=%d\n", qspi, cs, count);
    return false;
}

// Of the chips for_each_chip_in_use visits, passes on only those that still work by the live fail
// list.
template <typename Fn>
void for_each_working_chip(Fn fn) {
    for_each_chip_in_use([&](int qspi, int cs) {
        if (chip_works(g_stAxiPriv.aaau32FailArray, qspi, cs)) {
            fn(qspi, cs);
        }
    });
}

// Divider of a frequency, 0 when the frequency is outside 50..774 MHz.
int pll_divider(int mhz) {
    // Frequency in 25 MHz steps, minus one. 550 MHz gives 21 and 425 MHz gives 16; 775 MHz gives
    // 30 and 49 MHz gives -1, so both come back as 0.
    int div = mhz / 25 - 1;
    return (div >= 1 && div <= 29) ? div : 0;
}

// Writes a register and rewrites it until it reads back, at most kRefreshRewrites times.
void write_verified(int qspi, int cs, uint32_t addr, uint32_t value) {
    // Gives up without a report once all seven writes have failed to read back.
    uint32_t back = 0;
    for (int n = 0; n <= kRefreshRewrites; ++n) {
        veko_qspi_single_wr(qspi, cs, addr, value);
        veko_qspi_single_rd(qspi, cs, addr, &back);
        if (back == value) {
            return;
        }
    }
}

void set_refresh_interval(int qspi, int cs, uint32_t value) {
    // Every PE and memory controller of the chip gets the value, and each write is read back.
    for (int pe = 0; pe < QSPI_PE_NUM; ++pe) {
        for (int mc = 0; mc < QSPI_MC_NUM; ++mc) {
            write_verified(qspi, cs, qspi_unit_reg(QSPI_REFRESH_INTERVAL, pe, mc), value);
        }
    }
}

// For example, 430 MHz is inexact and gets the 450 row, while 800 MHz gets the 750 row.
const TimingRow* s2_timing(int mhz, bool& exact) {
    for (const TimingRow& row : kS2Timing) {
        if (row.mhz == mhz) {
            exact = true;
            return &row;
        }
    }
    // Not in the table: the next faster row (more cycles per timing than this clock
    // needs), or the fastest row above the table.
    exact = false;
    for (const TimingRow& row : kS2Timing) {
        if (row.mhz > mhz) {
            return &row;
        }
    }
    return &kS2Timing.back();
}

const TimingRow* s3_timing(int mhz, bool& exact) {
    // The fallback row is found in the same pass, so an unknown frequency such as 700 MHz returns
    // the 550 row.
    const TimingRow* fallback = nullptr;
    for (const TimingRow& row : kS3Timing) {
        if (row.mhz == mhz) {
            exact = true;
            return &row;
        }
        if (row.mhz == kS3FallbackMhz) {
            fallback = &row;
        }
    }
    exact = false;
    return fallback;
}

void write_timing(int qspi, int cs, const TimingRow& row) {
    // Four consecutive words from QSPI_TIMING_T1 in each PE.
    for (int pe = 0; pe < QSPI_PE_NUM; ++pe) {
        const std::array<uint32_t, 4> words = {row.t1, row.t2, kTimingT3, row.t4};
        for (size_t w = 0; w < words.size(); ++w) {
            veko_qspi_single_wr(qspi, cs, qspi_pe_reg(QSPI_TIMING_T1, pe) + 4u * static_cast<uint32_t>(w), words[w]);
        }
    }
}

// Failed array indexes (0-based) that lie inside the chip, ascending, each once: the
// remap value of a position counts the good arrays below it only in this order.
int sorted_failed(const uint32_t* failed, int count, int arrays, std::array<uint32_t, kFailLimit>& out) {
    // Reads at most kFailLimit inputs, and entries of out past the returned count keep whatever
    // they held. Example with arrays 10 and inputs {7, 2, 7, 12}: 12 is skipped, sorting gives {2,
    // 7, 7}, and the function returns 2 for {2, 7}.
    int n = 0;
    for (int k = 0; k < count && k < kFailLimit; ++k) {
        if (failed[k] >= static_cast<uint32_t>(arrays)) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "failed array %u is outside the chip's %d arrays, skipped\n",
                            failed[k], arrays);
            continue;
        }
        out[static_cast<size_t>(n++)] = failed[k];
    }
    std::sort(out.begin(), out.begin() + n);
    return static_cast<int>(std::unique(out.begin(), out.begin() + n) - out.begin());
}

void log_v0_identity(int qspi, int cs) {
    // Logs the two identity registers beside the values expected of them.
    uint32_t value = 0;
    veko_qspi_single_rd(qspi, cs, QSPI_ETHASH_ID_ADDR, &value);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "0x60000000=0x%x, 0x%x\n", value, QSPI_ETHASH_ID);
    veko_qspi_single_rd(qspi, cs, QSPI_GLOBAL_ID_ADDR, &value);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "0x60400000=0x%x, 0x%x\n", value, QSPI_GLOBAL_ID);
}

void log_pll_finish(int qspi, int cs) {
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0,
                    "######################### set pll QspiId=%d, QspiCs=%d finish "
                    "############################\n\n",
                    qspi, cs);
}

// PLL set-up of the older chip (boardVer 0).
int set_pll_v0(int qspi, int cs, int minerMode) {
    // Runs at the slow channel clock. It writes the PLL word (a different one for miner mode 1),
    // sets the fan to 100 and the supply voltage, starts the PLL and polls for lock, applies it,
    // then checks both identity registers at the 10M divider. It returns -1 on no lock or a wrong
    // ID.
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "set qspi to 2.5M\n");
    axi_qspi_set_freq(qspi, QSPI_DIV_2M5);
    uint32_t word = minerMode == 1 ? 0x0303010B : 0x0503010B;
    if (minerMode == 1 || minerMode == 2) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "s32MinerMode = %d\n", minerMode);
    }
    uint32_t value = 0;
    veko_qspi_single_wr(qspi, cs, kV0PllWord, word);
    usleep(3000);
    veko_qspi_single_rd(qspi, cs, kV0PllWord, &value);
    usleep(3000);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "0x60440018=0x%x, 0x%x\n", word, value);
    axi_set_fan_pwm(100);
    hwkit_i2c_set_power_volt(12);

    veko_qspi_single_wr(qspi, cs, kV0PllCtrl, 0x101);
    usleep(3000);
    veko_qspi_single_rd(qspi, cs, kV0PllCtrl, &value);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "0x6044001c=0x%x, 0x%x\n", 0x101u, value);
    veko_qspi_single_wr(qspi, cs, kV0PllCtrl, 1);
    usleep(3000);

    uint32_t lock = 0;
    for (int32_t n = 0; n < g_s32TryNum && lock == 0; ++n) {
        veko_qspi_single_rd(qspi, cs, kV0PllLock, &lock);
    }
    // On this exit the channel clock stays at the 2.5M divider.
    if (lock == 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0,
                        "######################### QspiId=%d, QspiCs=%d can't be used "
                        "############################\n",
                        qspi, cs);
        return -1;
    }
    veko_qspi_single_rd(qspi, cs, kV0PllCtrl, &value);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "0x6044001c=0x%x, 0x%x\n", 1u, value);
    usleep(3000);
    veko_qspi_single_wr(qspi, cs, kV0PllApply, 1);
    usleep(3000);
    veko_qspi_single_rd(qspi, cs, kV0PllApply, &value);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "0x6044001c=0x%x, 0x%x\n", 1u, value);
    usleep(3000);

    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "set qspi to 10M\n");
    axi_qspi_set_freq(qspi, QSPI_DIV_10M);
    veko_qspi_single_rd(qspi, cs, QSPI_ETHASH_ID_ADDR, &value);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "0x60000000=0x%x, 0x%x\n", value, QSPI_ETHASH_ID);
    if (value != QSPI_ETHASH_ID) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "#######################QspiId=%d, QspiCs=%d, No Ethash ID set pll fail\n",
                        qspi, cs);
        return -1;
    }
    veko_qspi_single_rd(qspi, cs, QSPI_GLOBAL_ID_ADDR, &value);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "0x60400000=0x%x, 0x%x\n", value, QSPI_GLOBAL_ID);
    if (value != QSPI_GLOBAL_ID) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "#######################QspiId=%d, QspiCs=%d, No Gloabla ID set pll fail\n",
                        qspi, cs);
        return -1;
    }
    log_pll_finish(qspi, cs);
    return 0;
}

// DRAM set-up of the older chip: its 288 refresh registers, controller by controller.
void ddr_refresh_v0(int qspi, int cs, uint32_t value) {
    // Eight controllers of 36 registers each, with 300 µs after every write. Register r of
    // controller c lies (8r + c) × 128 bytes past kV0Refresh, so c = 1 and r = 2 give 0x880.
    for (uint32_t c = 0; c < 8; ++c) {
        for (uint32_t r = 0; r < 36; ++r) {
            veko_qspi_single_wr(qspi, cs, kV0Refresh + (8 * r + c) * kV0RefreshStride, value);
            usleep(300);
        }
    }
    uint32_t back = 0;
    veko_qspi_single_wr(qspi, cs, kV0RefreshPeriod, 3000000);
    veko_qspi_single_rd(qspi, cs, kV0RefreshPeriod, &back);
    usleep(300);
    veko_qspi_single_wr(qspi, cs, kV0RefreshStart, 1);
    usleep(300);
}

// Check of the older chip after its remap: FIFO, then test frames in arrays 208..215.
// 0 checked, 1 chip dropped (its FIFO never got ready), -1 a test frame timed out.
int vmc_check_v0(int qspi, int cs) {
    // The FIFO is polled up to g_s32CntMax reads for exactly 1 before any test frame is sent.
    uint32_t value = 0;
    bool ready = false;
    for (int32_t n = 0; n < g_s32CntMax && !ready; ++n) {
        veko_qspi_single_rd(qspi, cs, QSPI_FIFO_EMPTY_ADDR_V0, &value);
        ready = value == 1;
    }
    if (!ready) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "#### set vmc QspiId=%d, QspiCs=%d failed, when read fifo empty####\n\n",
                        qspi, cs);
        drop_chip(qspi, cs);
        return 1;
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "#### test vmc QspiId=%d, QspiCs=%d start ####\n\n", qspi, cs);
    usleep(1000);
    std::array<uint32_t, kFrameWords> pattern{};
    pattern.fill(0x5A5A5A5A);
    // Each array's frame address is its index shifted left by 22: array 208 is 0x34000000.
    for (uint32_t array = kVmcTestFirst; array <= kVmcTestLast; ++array) {
        for (int pass = 0; pass < 2; ++pass) {
            uint32_t addr = array << 22;
            if (veko_qspi_frame_wr(qspi, cs, addr, pattern.data(), kFrameWords) != 0) {
                hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "test write vmc QspiId=%d, QspiCs=%d, array=%d timeout\n", qspi,
                                cs, static_cast<int>(array));
                return -1;
            }
            std::array<uint32_t, kFrameWords> back{};
            if (veko_qspi_frame_rd(qspi, cs, addr, back.data(), kFrameWords) != 0) {
                hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "test read vmc QspiId=%d, QspiCs=%d, array=%d timeout\n", qspi,
                                cs, static_cast<int>(array));
                return -1;
            }
            // A mismatch is only logged; the check still returns 0 unless a frame times out.
            if (back != pattern) {
                hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "test vmc QspiId=%d, QspiCs=%d, array=%d failed\n", qspi, cs,
                                static_cast<int>(array));
            }
        }
    }
    log_v0_identity(qspi, cs);
    return 0;
}

// Programs the remap tables of one chip from its reload-list entry.
void vmc_program(int qspi, int cs) {
    // Built from the reload-list entry. It holds either QSPI_NO_FAIL_ARRAY or 1-based array
    // numbers ending at a 0 word, up to 32 words on the older board and 128 on the newer.
    const uint32_t* entry = g_stAxiPriv.aaau32FailArrayCopy[qspi][cs];
    if (entry[0] == QSPI_NO_FAIL_ARRAY) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "##### set vmc QspiId=%d, QspiCs=%d begin #####\n", qspi, cs);
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "##### chip QspiId=%d, QspiCs=%d has no fail array #####\n", qspi, cs);
        return;
    }
    const int limit = old_board() ? kFailLimitV0 : kFailLimit;
    std::array<uint32_t, kFailLimit> raw{};
    int count = 0;
    // Turns each entry into a 0-based index: {3, 10, 0} becomes {2, 9}.
    while (count < limit && entry[count] != 0) {
        raw[static_cast<size_t>(count)] = entry[count] - 1;
        ++count;
    }
    std::array<uint32_t, kFailLimit> failed{};
    count = sorted_failed(raw.data(), count, old_board() ? QSPI_ARRAY_NUM_V0 : QSPI_ARRAY_NUM, failed);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "##### set vmc QspiId=%d, QspiCs=%d, failLen=%d, begin #####\n", qspi, cs,
                    count);
    // The newer board takes the sorted list directly. The older board also gets a list of good
    // arrays built from it.
    if (!old_board()) {
        axi_qspi_vmc_cfg(qspi, cs, count, failed.data());
        return;
    }
    std::array<uint32_t, QSPI_ARRAY_NUM_V0> good{};
    int goodCount = veko_qspi_vmc_creat(failed.data(), count, good.data());
    veko_qspi_vmc_en(qspi, cs, count, failed.data(), goodCount, good.data());
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "ConfigVmc:");
    for (int g = 0; g < goodCount; ++g) {
        hwkit_log_print(HWKIT_LOG_DEBUG, 1, 0, "%d ", static_cast<int>(good[static_cast<size_t>(g)]));
    }
    hwkit_log_print(HWKIT_LOG_DEBUG, 1, 0, "\n");
}

}  // namespace

// One word with flag 0. Any nonzero result is the ioctl's.
int veko_qspi_single_wr(int qspi, int cs, uint32_t addr, uint32_t value) {
    return xfer(qspi, cs, addr, &value, 1, 1, 0);
}

int veko_qspi_single_rd(int qspi, int cs, uint32_t addr, uint32_t* value) {
    // The caller's value is always overwritten, with whatever the transfer left in word.
    uint32_t word = 0;
    int ret = xfer(qspi, cs, addr, &word, 1, 0, 0);
    *value = word;
    return ret;
}

int veko_qspi_sequence_wr(int qspi, int cs, uint32_t addr, const uint32_t* words, int count, uint8_t flag) {
    // Copies the caller's words into a local buffer because xfer takes them as writable. Invalid
    // arguments leave the buffer empty and are then refused by xfer.
    std::array<uint32_t, AXI_QSPI_XFER_WORDS> buf{};
    if (words != nullptr && count >= 1 && count <= AXI_QSPI_XFER_WORDS) {
        std::copy(words, words + count, buf.begin());
    }
    return xfer(qspi, cs, addr, words != nullptr ? buf.data() : nullptr, count, 1, flag);
}

int veko_qspi_sequence_rd(int qspi, int cs, uint32_t addr, uint32_t* words, int count, uint8_t flag) {
    return xfer(qspi, cs, addr, words, count, 0, flag);
}

// The master's registers are written unchecked: a window that refuses them (unmapped at
// exit) refuses the start bit too, which frame_start reports.
int veko_qspi_frame_wr(int qspi, int cs, uint32_t addr, const uint32_t* words, int count) {
    // Order: wait for the FIFO, then address, command, each data word, length, and last the start.
    // It returns -1 on bad arguments, a FIFO time-out (chip dropped) or a failed start.
    if (!frame_args_ok(qspi, cs, words, count)) {
        return -1;
    }
    if (wait_write_fifo(qspi, cs, addr, true) != 0) {
        return -1;
    }
    axi_write_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_ADDR), addr);
    axi_write_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_CMD), QSPI_CMD_FRAME_WRITE);
    for (int n = 0; n < count; ++n) {
        axi_write_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_TXDATA), words[n]);
    }
    axi_write_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_LEN), static_cast<uint32_t>(count));
    return frame_start(qspi, cs, addr, true);
}

int veko_qspi_frame_rd(int qspi, int cs, uint32_t addr, uint32_t* words, int count) {
    // After the start, the chip's FIFO count is polled until it holds count words, and then the
    // words are read out in one sequence read. A count time-out drops the chip; a failed FIFO read
    // does not.
    if (!frame_args_ok(qspi, cs, words, count)) {
        return -1;
    }
    if (wait_write_fifo(qspi, cs, addr, false) != 0) {
        return -1;
    }
    axi_write_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_ADDR), addr);
    axi_write_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_CMD), QSPI_CMD_FRAME_READ);
    axi_write_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_LEN), static_cast<uint32_t>(count));
    if (frame_start(qspi, cs, addr, false) != 0) {
        return -1;
    }
    const uint32_t cntAddr = old_board() ? QSPI_FIFO_CNT_ADDR_V0 : QSPI_FIFO_CNT_ADDR;
    uint32_t have = 0;
    bool full = false;
    for (int32_t n = 0; n < g_s32CntMax && !full; ++n) {
        veko_qspi_single_rd(qspi, cs, cntAddr, &have);
        full = have >= static_cast<uint32_t>(count);
    }
    if (!full) {
        return frame_timeout(qspi, cs, addr, false, "fifo_cnt", have);
    }
    const int ret =
        veko_qspi_sequence_rd(qspi, cs, old_board() ? QSPI_FIFO_DATA_ADDR_V0 : QSPI_FIFO_DATA_ADDR, words, count, 0);
    if (ret != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "qspi=%d, cs=0x%x, fraddr=0x%x, read fifo failed\n", qspi, cs, addr);
        return -1;
    }
    return 0;
}

int axi_qspi_set_freq(int qspi, uint32_t div) {
    // Accepts the channels and the broadcast block. Clock-update start is cleared, the divider and
    // configuration are written, and then the update is triggered. The result is 0 whatever the
    // register writes returned.
    if (qspi < 0 || qspi > AXI_QSPI_BROADCAST) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "qspi clock refused: qspi=%d\n", qspi);
        return -1;
    }
    axi_write_reg(AXI_REG_CLK_UPDATE_START, 0);
    axi_write_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_CLK_DIV), div);
    axi_write_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_CLK_CFG), kClkCfg);
    axi_write_reg(AXI_REG_CLK_UPDATE, kClkUpdate);
    return 0;
}

int axi_qspi_master_reset_all() {
    // Slows all channels, pulses global control bit 0 low then high, zeroes each block's control
    // register including the broadcast block and sets its bit 1, then slows the channels again and
    // sets the broadcast block to the 10M divider.
    for (int qspi = 0; qspi < AXI_QSPI_NUM; ++qspi) {
        axi_qspi_set_freq(qspi, QSPI_DIV_2M5);
    }
    axi_write_reg_bit(AXI_REG_GLOBAL_CTRL, 0, 0);
    usleep(10000);
    axi_write_reg_bit(AXI_REG_GLOBAL_CTRL, 0, 1);
    usleep(10000);
    for (int block = 0; block <= AXI_QSPI_BROADCAST; ++block) {
        axi_write_reg(axi_qspi_reg(block, AXI_REG_QSPI_CTRL), 0);
        usleep(10000);
        axi_write_reg_bit(axi_qspi_reg(block, AXI_REG_QSPI_CTRL), 1, 1);
    }
    for (int qspi = 0; qspi < AXI_QSPI_NUM; ++qspi) {
        axi_qspi_set_freq(qspi, QSPI_DIV_2M5);
    }
    axi_qspi_set_freq(AXI_QSPI_BROADCAST, QSPI_DIV_10M);
    usleep(10000);
    return 0;
}

int axi_qspi_master_reset_one(int qspi) {
    if (qspi < 0 || qspi >= AXI_QSPI_NUM) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "master reset refused: qspi=%d\n", qspi);
        return -1;
    }
    // Only this channel's control register is zeroed, while the global control bit is pulsed as in
    // the full reset.
    axi_qspi_set_freq(qspi, QSPI_DIV_2M5);
    axi_write_reg_bit(AXI_REG_GLOBAL_CTRL, 0, 0);
    axi_write_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_CTRL), 0);
    usleep(10000);
    axi_write_reg_bit(AXI_REG_GLOBAL_CTRL, 0, 1);
    axi_write_reg_bit(axi_qspi_reg(qspi, AXI_REG_QSPI_CTRL), 1, 1);
    axi_qspi_set_freq(qspi, QSPI_DIV_2M5);
    axi_qspi_set_freq(AXI_QSPI_BROADCAST, QSPI_DIV_10M);
    usleep(10000);
    return 0;
}

int veko_qspi_reset_one(int qspi) {
    if (qspi < 0 || qspi >= AXI_QSPI_NUM) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "slave reset refused: qspi=%d\n", qspi);
        return -1;
    }
    // Pulses the channel's reset GPIO high, low, high with 100 µs phases. Channel 2 uses pin 38.
    const int pin = kGpioResetBase + qspi;
    hwkit_gpio_write(pin, 1);
    hwkit_gpio_write(pin, 0);
    usleep(100);
    hwkit_gpio_write(pin, 1);
    usleep(100);
    return 0;
}

int veko_qspi_reset_all() {
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "Enter slave_qspi_reset \n");
    for (int qspi = 0; qspi < AXI_QSPI_NUM; ++qspi) {
        veko_qspi_reset_one(qspi);
    }
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "Leave slave_qspi_reset \n");
    return 0;
}

int veko_qspi_send_nonce() {
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "send nonce enter\n");
    AXI_SEND_NONCE_S rec;
    // The result is the ioctl's; failure is only logged.
    int ret = seam_ioctl(g_stAxiPriv.s32AxiFd, AXI_IOC_SEND_NONCE, &rec);
    if (ret != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "send nonce to kernel failed\n");
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "send nonce finish\n");
    return ret;
}

int axi_qspi_abort_chip(int qspi, int cs) {
    // The position goes to the kernel as given, with no board check here.
    AXI_ABORT_CHIP_S req;
    req.s32Qspi = qspi;
    req.s32Cs = cs;
    if (seam_ioctl(g_stAxiPriv.s32AxiFd, AXI_IOC_ABORT_CHIP, &req) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "abort chip failed\n");
        return -1;
    }
    return 0;
}

int axi_qspi_set_int(int enable) {
    AXI_SET_INT_S req;
    // Only the low byte of enable is passed on.
    req.u8Enable = static_cast<uint8_t>(enable);
    req.s32QspiUsed = g_stAxiPriv.s32QspiUsed;
    req.s32QspiSel = g_stAxiPriv.s32QspiSel;
    return seam_ioctl(g_stAxiPriv.s32AxiFd, AXI_IOC_SET_INT, &req) != 0 ? -1 : 0;
}

int axi_qspi_wr_reg_check(int qspi, int cs) {
    // Logs the PE ID, then tries each test register in turn: it logs the value, writes the test
    // value and reads it back. The first register that holds it ends the check with 0, and later
    // ones are left untouched. If none holds it, the chip is dropped.
    if (!chip_checked(qspi, cs, "axi_qspi_wr_reg_check")) {
        return -1;
    }
    uint32_t value = 0;
    veko_qspi_single_rd(qspi, cs, QSPI_PE_ID_ADDR, &value);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "PE_ID = 0x%x\n", value);
    for (uint32_t addr : kLinkTestRegs) {
        veko_qspi_single_rd(qspi, cs, addr, &value);
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "before write, 0x%x = 0x%x\n", addr, value);
        veko_qspi_single_wr(qspi, cs, addr, kLinkTestValue);
        veko_qspi_single_rd(qspi, cs, addr, &value);
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "after write, 0x%x = 0x%x\n", addr, value);
        if (value == kLinkTestValue) {
            return 0;
        }
    }
    drop_chip(qspi, cs);
    return -1;
}

int veko_qspi_get_freq(int qspi, int cs) {
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "enter get freq fun, ChipVer: %d\n", g_stCfgParam.chipVer.load());
    if (!chip_checked(qspi, cs, "veko_qspi_get_freq")) {
        return 0;
    }
    int mhz = 0;
    // Priority: the recorded frequency while /mnt/pll.txt exists, then the chip's configured PLL,
    // then the global value when s32SelectChannel is 0 or the channel's value when it is 1. For
    // example, with no file, chip entry 0, select 1 and a channel value of 600, the result is 600.
    if (access(kPllTxt, F_OK) == 0 && g_stAxiPriv.aau32ChipFreq[qspi][cs] != 0) {
        mhz = static_cast<int>(g_stAxiPriv.aau32ChipFreq[qspi][cs]);
    } else if (g_stCfgParam.aas32ChipPll[qspi][cs] != 0) {
        mhz = g_stCfgParam.aas32ChipPll[qspi][cs];
    } else if (g_stCfgParam.s32SelectChannel == 0) {
        mhz = g_stCfgParam.s32Pll;
    } else if (g_stCfgParam.s32SelectChannel == 1) {
        mhz = g_stCfgParam.as32QspiPll[qspi];
    }
    if (mhz == 0) {
        // Nothing configured: 425 MHz for chip version 1, 550 MHz for any other.
        mhz = g_stCfgParam.chipVer == 1 ? 425 : 550;
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "qspi=%d, cs=%d set pll to default %d Mhz\n", qspi, cs, mhz);
    } else {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "qspi=%d, cs=%d, set pll to %d Mhz\n", qspi, cs, mhz);
    }
    return mhz;
}

bool veko_qspi_pll_legal(int mhz) {
    return pll_divider(mhz) != 0;
}

int axi_qspi_pll_switch_cfg(int qspi, int cs, int mhz) {
    // Refuses frequencies outside 50..774 MHz and chips off the board.
    const int div = pll_divider(mhz);
    if (div == 0 || !axi_chip_in_board(qspi, cs)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "[%s] check qspi=%d, cs=%d pll freq illegal:%d\n",
                        "axi_qspi_pll_switch_cfg", qspi, cs, mhz);
        return -1;
    }
    // The PLL output is disabled while the divider is latched between the two update writes, and
    // it is re-enabled only after lock.
    veko_qspi_single_wr(qspi, cs, QSPI_PLL_OUT_EN, 0);
    veko_qspi_single_wr(qspi, cs, QSPI_PLL_UPDATE, 1);
    veko_qspi_single_wr(qspi, cs, QSPI_PLL_DIV, static_cast<uint32_t>(div));
    veko_qspi_single_wr(qspi, cs, QSPI_PLL_UPDATE, 0);
    uint32_t lock = 0;
    for (int32_t n = 0; n < g_s32CntMax; ++n) {
        veko_qspi_single_rd(qspi, cs, QSPI_PLL_LOCK, &lock);
        if (lock != 0) {
            break;
        }
        delay_us(1);
    }
    // On no lock, the output stays disabled.
    if (lock == 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "[%s] check qspi=%d, cs=%d pll status failed!\n",
                        "axi_qspi_pll_switch_cfg", qspi, cs);
        return -1;
    }
    veko_qspi_single_wr(qspi, cs, QSPI_PLL_OUT_EN, 1);
    usleep(3000);
    return 0;
}

int veko_qspi_set_pll(int qspi, int cs, int minerMode) {
    // The newer path checks the link at the 2.5M divider, switches the PLL, records the frequency,
    // and checks again at the 10M divider. A failed link check has already dropped the chip.
    if (!chip_checked(qspi, cs, "veko_qspi_set_pll")) {
        return -1;
    }
    if (old_board()) {
        return set_pll_v0(qspi, cs, minerMode);
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0,
                    "######################### set pll QspiId=%d, QspiCs=%d ############################\n", qspi, cs);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "set qspi to 2.5M\n");
    axi_qspi_set_freq(qspi, QSPI_DIV_2M5);
    int ret = axi_qspi_wr_reg_check(qspi, cs);
    if (ret != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "qspi=%d, cs=%d, wr reg check1 failed\n", qspi, cs);
        return ret;
    }
    const int mhz = veko_qspi_get_freq(qspi, cs);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "qspi=%d, cs=%d, set pll to %d Mhz\n", qspi, cs, mhz);
    ret = axi_qspi_pll_switch_cfg(qspi, cs, mhz);
    if (ret != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "qspi=%d, cs=%d, set pll failed\n", qspi, cs);
        return ret;
    }
    // Recorded only after a locked switch. While /mnt/pll.txt exists, later frequency lookups use
    // this value.
    g_stAxiPriv.aau32ChipFreq[qspi][cs] = static_cast<uint32_t>(mhz);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "set qspi to 10M\n");
    axi_qspi_set_freq(qspi, QSPI_DIV_10M);
    ret = axi_qspi_wr_reg_check(qspi, cs);
    if (ret != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "qspi=%d, cs=%d, wr reg check2 failed\n", qspi, cs);
        return ret;
    }
    log_pll_finish(qspi, cs);
    return 0;
}

int axi_qspi_set_pll_dynamic(int mhz) {
    // mhz is only checked for range. Each chip then gets the divider of its own
    // veko_qspi_get_freq.
    if (pll_divider(mhz) == 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "[%s] check qspi=%d, cs=%d pll freq illegal:%d\n",
                        "axi_qspi_set_pll_dynamic", 0, 0, mhz);
        return -1;
    }
    // First pass: every PE of every working chip is paused and its unit controls are zeroed,
    // before any divider changes.
    for_each_working_chip([](int qspi, int cs) {
        for (int pe = 0; pe < QSPI_PE_NUM; ++pe) {
            veko_qspi_single_wr(qspi, cs, qspi_pe_reg(QSPI_PE_PAUSE, pe), 1);
            for (int unit = 0; unit < QSPI_UNIT_NUM; ++unit) {
                veko_qspi_single_wr(qspi, cs, qspi_unit_reg(QSPI_UNIT_CTRL, pe, unit), 0);
            }
        }
    });
    usleep(1000);
    // Only the divider is written, without the update, lock and output steps of
    // axi_qspi_pll_switch_cfg. A chip with an illegal frequency keeps its divider but is still
    // paused and resumed.
    for_each_working_chip([](int qspi, int cs) {
        const int chipMhz = veko_qspi_get_freq(qspi, cs);
        const int div = pll_divider(chipMhz);
        if (div == 0) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "[%s] check qspi=%d, cs=%d pll freq illegal:%d\n",
                            "axi_qspi_set_pll_dynamic", qspi, cs, chipMhz);
            return;
        }
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "qspi=%d, cs=%d, change pll to %d Mhz\n", qspi, cs, chipMhz);
        veko_qspi_single_wr(qspi, cs, QSPI_PLL_DIV, static_cast<uint32_t>(div));
    });
    sleep(1);
    // Resumed after one second, once the dividers of all chips have been written.
    for_each_working_chip([](int qspi, int cs) {
        for (int pe = 0; pe < QSPI_PE_NUM; ++pe) {
            veko_qspi_single_wr(qspi, cs, qspi_pe_reg(QSPI_PE_PAUSE, pe), 0);
        }
    });
    return 0;
}

int axi_qspi_mc_cfg(int qspi, int cs, int mhz, int factor) {
    if (!chip_checked(qspi, cs, "axi_qspi_mc_cfg")) {
        return -1;
    }
    const int chipVer = g_stCfgParam.chipVer;
    bool exact = false;
    const TimingRow* row = nullptr;
    // Chip version 1 uses the s2 table and version 2 the s3 table. Any other version gets no
    // timing rows but still gets the refresh set-up. An inexact frequency is logged and its
    // substitute row is written all the same.
    if (chipVer == 1) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "s2 ddr refresh configure time reg, pll:%d\n;", mhz);
        row = s2_timing(mhz, exact);
        if (!exact) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "############ s2 axi_mc_cfg_time_reg pll is not valid value !\n");
        }
    } else if (chipVer == 2) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "s3 ddr refresh configure time reg, pll:%d\n;", mhz);
        row = s3_timing(mhz, exact);
        if (!exact) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "############ s3 axi_mc_cfg_time_reg pll is not valid value !\n");
        }
    }
    if (row != nullptr) {
        write_timing(qspi, cs, *row);
    }
    // Negative inputs count as 0. For example, 550 MHz with factor 60 gives 550 × 60 × 1000 =
    // 33000000.
    const uint32_t period = static_cast<uint32_t>(std::max(mhz, 0)) * static_cast<uint32_t>(std::max(factor, 0)) * 1000u;
    for (int pe = 0; pe < QSPI_PE_NUM; ++pe) {
        for (int mc = 0; mc < QSPI_MC_NUM; ++mc) {
            veko_qspi_single_wr(qspi, cs, qspi_unit_reg(QSPI_REFRESH_INTERVAL, pe, mc), QSPI_REFRESH_ON);
            veko_qspi_single_wr(qspi, cs, qspi_unit_reg(QSPI_REFRESH_PERIOD, pe, mc), period);
        }
    }
    // The timing is applied per PE only after every interval and period has been written.
    for (int pe = 0; pe < QSPI_PE_NUM; ++pe) {
        veko_qspi_single_wr(qspi, cs, qspi_pe_reg(QSPI_TIMING_APPLY, pe), 1);
    }
    veko_qspi_single_wr(qspi, cs, QSPI_MC_START, 5);
    return 0;
}

int veko_qspi_ddr_refresh(int qspi, int cs, uint32_t value) {
    if (!chip_checked(qspi, cs, "veko_qspi_ddr_refresh")) {
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0,
                    "######################### set refresh QspiId=%d, QspiCs=%d begin ############################\n",
                    qspi, cs);
    // The older board writes value into its refresh registers. The newer board ignores value and
    // configures the controllers from the chip's frequency with factor 60. The result is 0 after
    // the board check.
    if (old_board()) {
        ddr_refresh_v0(qspi, cs, value);
    } else {
        axi_qspi_mc_cfg(qspi, cs, veko_qspi_get_freq(qspi, cs), 60);
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0,
                    "######################### set refresh QspiId=%d, QspiCs=%d finish ############################\n",
                    qspi, cs);
    return 0;
}

int axi_qspi_disable_refresh(int hiccupless) {
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "disable refresh flag=%d\n", hiccupless);
    // Acts only in the ready run state and with hiccupless nonzero; every other case returns 0
    // without touching a chip.
    if (g_stAxiPriv.s32RunState != VEKO_RUN_STATE_READY) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "disable dag not finish, return\n");
        return 0;
    }
    if (hiccupless == 0) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "diable refresh, return\n");
        return 0;
    }
    for_each_working_chip([](int qspi, int cs) { set_refresh_interval(qspi, cs, QSPI_REFRESH_OFF); });
    // Set only here, after the refresh of every working chip has been turned off.
    g_stAxiPriv.s32RefreshDisabled = 1;
    return 0;
}

int axi_qspi_enable_refresh_one(int hiccupless, int qspi, int cs) {
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "refresh flag=%d\n", hiccupless);
    // Same gates as the disable path. -1 only for a chip off the board.
    if (g_stAxiPriv.s32RunState != VEKO_RUN_STATE_READY) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "qspi=%d, cs=%d, dag not finish, return\n", qspi, cs);
        return 0;
    }
    if (hiccupless == 0) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "qspi=%d, cs=%d, enable refresh, return\n", qspi, cs);
        return 0;
    }
    if (!chip_checked(qspi, cs, "axi_qspi_enable_refresh_one")) {
        return -1;
    }
    set_refresh_interval(qspi, cs, QSPI_REFRESH_ON);
    return 0;
}

int axi_qspi_vmc_cfg(int qspi, int cs, int count, const uint32_t* failed) {
    // At most kFailLimit failed arrays, and a null list only with a count of 0.
    if (!chip_checked(qspi, cs, "axi_qspi_vmc_cfg") || count < 0 || count > kFailLimit ||
        (count > 0 && failed == nullptr)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "axi_qspi_vmc_cfg: %d failed arrays refused\n", count);
        return -1;
    }
    std::array<uint32_t, kFailLimit> sorted{};
    count = sorted_failed(failed, count, QSPI_ARRAY_NUM, sorted);
    for (int pe = 0; pe < QSPI_PE_NUM; ++pe) {
        for (int unit = 0; unit < QSPI_UNIT_NUM; ++unit) {
            const uint32_t base = qspi_unit_reg(QSPI_UNIT_REMAP, pe, unit);
            // Each remap value is the failed index minus its position in the sorted list, which is
            // the count of good arrays below it: {2, 9} gives {2, 8}.
            for (int k = 0; k < count; ++k) {
                veko_qspi_single_wr(qspi, cs, base + 4u * static_cast<uint32_t>(k),
                                    sorted[static_cast<size_t>(k)] - static_cast<uint32_t>(k));
            }
            // The same table goes into every PE and unit, each with remap enable 2, before the
            // chip-level table is written.
            veko_qspi_single_wr(qspi, cs, qspi_unit_reg(QSPI_UNIT_REMAP_EN, pe, unit), 2);
        }
    }
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "qspi=%d, cs=%d vmc:", qspi, cs);
    for (int k = 0; k < count; ++k) {
        const uint32_t index = sorted[static_cast<size_t>(k)];
        hwkit_log_print(HWKIT_LOG_DEBUG, 1, 0, "%d ", static_cast<int>(index));
        veko_qspi_single_wr(qspi, cs, QSPI_CHIP_REMAP + 4u * static_cast<uint32_t>(k),
                            index - static_cast<uint32_t>(k));
    }
    hwkit_log_print(HWKIT_LOG_DEBUG, 1, 0, "\n");
    uint32_t enable = 0;
    veko_qspi_single_wr(qspi, cs, QSPI_CHIP_REMAP_EN, 1);
    veko_qspi_single_rd(qspi, cs, QSPI_CHIP_REMAP_EN, &enable);
    // Success only when the chip-level enable reads back as 1.
    if (enable == 1) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "###############qspi=%d, cs=%d, vmc enable success\r\n", qspi, cs);
        return 0;
    }
    hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "###############qspi=%d, cs=%d, vmc enable failed val=%d\r\n", qspi, cs,
                    static_cast<int>(enable));
    return -1;
}

int veko_qspi_vmc_creat(const uint32_t* failed, int count, uint32_t* good) {
    // good must hold QSPI_ARRAY_NUM_V0 entries. Bad arguments give 0 good arrays.
    if (good == nullptr || count < 0 || (count > 0 && failed == nullptr)) {
        return 0;
    }
    int n = 0;
    // Every array not in the failed list, ascending: failed {1, 3} gives 0, 2, 4, and so on.
    for (uint32_t array = 0; array < static_cast<uint32_t>(QSPI_ARRAY_NUM_V0); ++array) {
        if (std::find(failed, failed + count, array) == failed + count) {
            good[n++] = array;
        }
    }
    return n;
}

int veko_qspi_vmc_en(int qspi, int cs, int count, const uint32_t* failed, int goodCount, const uint32_t* good) {
    // The older chip takes at most 32 failed arrays and no more good arrays than it has.
    if (!chip_checked(qspi, cs, "veko_qspi_vmc_en") || count < 0 || count > kFailLimitV0 ||
        (count > 0 && failed == nullptr) || goodCount < 0 || goodCount > QSPI_ARRAY_NUM_V0 ||
        (goodCount > 0 && good == nullptr)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "veko_qspi_vmc_en: %d failed / %d good arrays refused\n", count,
                        goodCount);
        return -1;
    }
    std::array<uint32_t, kFailLimit> sorted{};
    count = sorted_failed(failed, count, QSPI_ARRAY_NUM_V0, sorted);
    // Each remap block gets the same position-adjusted values and enable 2. Then come the good
    // list and the global enable, with no read-back, so the result is 0 once the arguments pass.
    for (uint32_t block = 0; block < static_cast<uint32_t>(QSPI_V0_BLOCK_NUM); ++block) {
        const uint32_t base = QSPI_V0_BLOCK_REMAP + block * QSPI_V0_BLOCK_STRIDE;
        for (int k = 0; k < count; ++k) {
            veko_qspi_single_wr(qspi, cs, base + 4u * static_cast<uint32_t>(k),
                                sorted[static_cast<size_t>(k)] - static_cast<uint32_t>(k));
        }
        veko_qspi_single_wr(qspi, cs, QSPI_V0_BLOCK_REMAP_EN + block * QSPI_V0_BLOCK_STRIDE, 2);
    }
    for (int g = 0; g < goodCount; ++g) {
        veko_qspi_single_wr(qspi, cs, QSPI_V0_GOOD_LIST + 4u * static_cast<uint32_t>(g), good[g]);
    }
    veko_qspi_single_wr(qspi, cs, QSPI_V0_REMAP_EN, 1);
    return 0;
}

int veko_qspi_vmc_cfg_for_each(int qspi, int cs, int withRemap) {
    if (!chip_checked(qspi, cs, "veko_qspi_vmc_cfg_for_each")) {
        return -1;
    }
    // A failed PLL zeroes the reload-list entry, so the PL switch leaves this chip out of its
    // chip-select mask.
    if (veko_qspi_set_pll(qspi, cs, g_stCfgParam.s32MinerMode) != 0) {
        g_stAxiPriv.aaau32FailArrayCopy[qspi][cs][0] = 0;
        return -1;
    }
    veko_qspi_ddr_refresh(qspi, cs, QSPI_REFRESH_ON);
    usleep(1000);
    // Without remap, the chip is done after the PLL and refresh set-up.
    if (withRemap == 0) {
        return 0;
    }
    vmc_program(qspi, cs);
    // On the older board, a dropped chip (check 1) still returns 0 and a timed-out test frame
    // returns -1. On the newer board, the link check's result is not returned, but a failing chip
    // is dropped inside it.
    if (old_board()) {
        int check = vmc_check_v0(qspi, cs);
        if (check != 0) {
            return check < 0 ? -1 : 0;
        }
    } else {
        axi_qspi_wr_reg_check(qspi, cs);
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "##### set vmc QspiId=%d, QspiCs=%d finish #####\n\n", qspi, cs);
    usleep(1000);
    return 0;
}

int axi_qspi_vmc_cfg_all(int withRemap) {
    int ret = 0;
    // Only chips still working by the live fail list are configured. The result is that of the
    // last chip configured, or 0 when there is none.
    for_each_chip_in_use([&](int qspi, int cs) {
        if (chip_works(g_stAxiPriv.aaau32FailArray, qspi, cs)) {
            ret = veko_qspi_vmc_cfg_for_each(qspi, cs, withRemap);
        }
    });
    return ret;
}
