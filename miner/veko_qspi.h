// Register window of the programmable logic and the QSPI masters behind it.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "axi_regs.h"

constexpr int AXI_QSPI_BROADCAST = 12;  // block and chip select of the broadcast master

constexpr uint32_t axi_qspi_reg(int channel, uint32_t reg) {
    return static_cast<uint32_t>(channel) * AXI_QSPI_BLOCK_SIZE + reg;
}

// Chip-side addresses of the transport, by board version (boardVer 0: older chip).
constexpr uint32_t QSPI_FIFO_EMPTY_ADDR_V0 = 0x60420018;  // ready when it reads exactly 1
constexpr uint32_t QSPI_FIFO_CNT_ADDR_V0 = 0x604E000C;
constexpr uint32_t QSPI_FIFO_DATA_ADDR_V0 = 0x604F0000;
constexpr uint32_t QSPI_FIFO_EMPTY_ADDR = 0x6C000018;     // ready when bit 1 is set
constexpr uint32_t QSPI_FIFO_CNT_ADDR = 0x6E00000C;
constexpr uint32_t QSPI_FIFO_DATA_ADDR = 0x6F000000;
constexpr uint32_t QSPI_DIV_2M5 = 16;  // chips are configured at 2.5 MHz
constexpr uint32_t QSPI_DIV_10M = 4;   // and worked at 10 MHz
constexpr int QSPI_BROADCAST_CS = 12;  // chip select of the broadcast block
constexpr int QSPI_PE_NUM = 12;        // processing engines per chip
constexpr int QSPI_UNIT_NUM = 4;       // units per engine
constexpr int QSPI_MC_NUM = 32;        // DRAM controllers per engine
constexpr int QSPI_ARRAY_NUM = 384;    // DRAM arrays of an s2/s3 chip
constexpr int QSPI_ARRAY_NUM_V0 = 288; // DRAM arrays of the older chip
// Word [0] of a chip's fail list (and of its /mnt/vmc.txt entry): working, nothing failed.
constexpr uint32_t QSPI_NO_FAIL_ARRAY = 500;

// The engines' registers: a register of engine pe is at its engine-0 address + pe *
// QSPI_PE_STRIDE; registers of a unit (or of a DRAM controller) at the unit-0 address +
// index * QSPI_UNIT_STRIDE. Every chip register below is named by its engine-0, unit-0 address.
constexpr uint32_t QSPI_PE_STRIDE = 0x1000000;   // engine index in bits 24-27
constexpr uint32_t QSPI_UNIT_STRIDE = 0x1000;    // unit / controller index from bit 12
constexpr uint32_t QSPI_UNIT_BASE = 0x60023000;  // the units' register pages

constexpr uint32_t qspi_pe_reg(uint32_t reg, int pe) {
    return reg + static_cast<uint32_t>(pe) * QSPI_PE_STRIDE;
}
constexpr uint32_t qspi_unit_reg(uint32_t reg, int pe, int unit) {
    return qspi_pe_reg(reg, pe) + static_cast<uint32_t>(unit) * QSPI_UNIT_STRIDE;
}
static_assert(qspi_unit_reg(QSPI_UNIT_BASE, 11, 3) == 0x6B026000);  // the last unit's page

// Chip registers of the clock and DRAM set-up (s2/s3 set).
constexpr uint32_t QSPI_PLL_OUT_EN = 0x6302C00C;
constexpr uint32_t QSPI_PLL_UPDATE = 0x6302C020;
constexpr uint32_t QSPI_PLL_DIV = 0x6302C01C;
constexpr uint32_t QSPI_PLL_LOCK = 0x6302C034;
constexpr uint32_t QSPI_PE_PAUSE = 0x60000014;
constexpr uint32_t QSPI_UNIT_CTRL = QSPI_UNIT_BASE + 0x0C;
constexpr uint32_t QSPI_REFRESH_INTERVAL = 0x6000200C;
constexpr uint32_t QSPI_REFRESH_PERIOD = 0x6000201C;
constexpr uint32_t QSPI_TIMING_T1 = 0x60022004;  // T2..T4 follow at +4
constexpr uint32_t QSPI_TIMING_APPLY = 0x60022014;
constexpr uint32_t QSPI_MC_START = 0x65022014;
constexpr uint32_t QSPI_REFRESH_ON = 256;
constexpr uint32_t QSPI_REFRESH_OFF = 0x3FFFFFF;
// Remap tables.
constexpr uint32_t QSPI_UNIT_REMAP = QSPI_UNIT_BASE + 0x100;
constexpr uint32_t QSPI_UNIT_REMAP_EN = QSPI_UNIT_BASE + 0x04;
constexpr uint32_t QSPI_CHIP_REMAP = 0x6D000008;
constexpr uint32_t QSPI_CHIP_REMAP_EN = 0x6D000004;
constexpr uint32_t QSPI_V0_BLOCK_REMAP = 0x60000050;
constexpr uint32_t QSPI_V0_BLOCK_REMAP_EN = 0x60000004;
constexpr uint32_t QSPI_V0_BLOCK_STRIDE = 0x10000;
constexpr int QSPI_V0_BLOCK_NUM = 32;
constexpr uint32_t QSPI_V0_GOOD_LIST = 0x604D002C;
constexpr uint32_t QSPI_V0_REMAP_EN = 0x604D0004;
// Identity words.
constexpr uint32_t QSPI_ETHASH_ID_ADDR = 0x60000000;
constexpr uint32_t QSPI_ETHASH_ID = 0x65746830;
constexpr uint32_t QSPI_GLOBAL_ID_ADDR = 0x60400000;
constexpr uint32_t QSPI_GLOBAL_ID = 0x65746867;
constexpr uint32_t QSPI_PE_ID_ADDR = qspi_unit_reg(QSPI_UNIT_BASE, 5, 0);
static_assert(QSPI_PE_ID_ADDR == 0x65023000);

extern pthread_mutex_t g_stRegMutex;
extern int32_t g_s32CntMax;  // bound of every FIFO, frame-done and lock wait, in reads
extern int32_t g_s32TryNum;  // lock reads of the older chip's PLL

// Window access; each call is one locked step. 0, or -1 for a refused access (an offset
// outside the window or unaligned, or no window mapped); a refused read gives 0.
int axi_write_reg(uint32_t offset, uint32_t value);
int axi_read_reg(uint32_t offset, uint32_t* value);
// Read-modify-write of one bit; a bit number of 32 or more changes nothing. 0 / -1 (refused).
int axi_write_reg_bit(uint32_t offset, uint32_t bit, int set);
void* axi_get_mmap_base();
// Unmaps the register window at exit; later register accesses are refused with a log line.
void axi_unmap_reg_window();

// Chip-register transfers through the driver. They return the driver's result; a read
// stores what the driver gave whatever the result. Count 1..32 words.
int veko_qspi_single_wr(int qspi, int cs, uint32_t addr, uint32_t value);
int veko_qspi_single_rd(int qspi, int cs, uint32_t addr, uint32_t* value);
int veko_qspi_sequence_wr(int qspi, int cs, uint32_t addr, const uint32_t* words, int count, uint8_t flag);
int veko_qspi_sequence_rd(int qspi, int cs, uint32_t addr, uint32_t* words, int count, uint8_t flag);
// A whole frame through the master's FIFOs. -1 when the chip's FIFO does not answer or
// the master never reports the frame done, each within g_s32CntMax reads (the chip is
// then dropped from the live fail list), when the window refuses access, or when the
// driver fails the read of the frame's words.
int veko_qspi_frame_wr(int qspi, int cs, uint32_t addr, const uint32_t* words, int count);
int veko_qspi_frame_rd(int qspi, int cs, uint32_t addr, uint32_t* words, int count);

// QSPI clock divider of one block (16: 2.5 MHz, 4: 10 MHz).
int axi_qspi_set_freq(int qspi, uint32_t div);
// Reset of the masters in the logic.
int axi_qspi_master_reset_all();
int axi_qspi_master_reset_one(int qspi);
// Reset of the chips of a channel through its board GPIO line.
int veko_qspi_reset_all();
int veko_qspi_reset_one(int qspi);

// Hands the channels to the logic (direction 1) or takes them back (direction 0).
int veko_qspi_channel_switch(int direction, int mode);
// Tells the driver the geometry and which chips take jobs.
int veko_qspi_cfg_board_info();
// Tells the driver to share out the nonce space among the working chips.
int veko_qspi_send_nonce();
// Stops the job of one chip in the driver: 0, or -1 with "abort chip failed" logged.
int axi_qspi_abort_chip(int qspi, int cs);
// The driver's result interrupts on (1) or off (0) for the channels in use: 0, or -1 with
// errno kept for the caller's log line.
int axi_qspi_set_int(int enable);
// Link check of one chip: 0, or -1 when no test register takes a write (chip dropped).
int axi_qspi_wr_reg_check(int qspi, int cs);

// Chip clock: the chosen frequency (MHz), the PLL switch and the whole set-up.
int veko_qspi_get_freq(int qspi, int cs);
int axi_qspi_pll_switch_cfg(int qspi, int cs, int mhz);
int veko_qspi_set_pll(int qspi, int cs, int minerMode);
// Whether the chip PLL can run at mhz (the divider table: 50..774 MHz).
bool veko_qspi_pll_legal(int mhz);
// Board-wide on-the-fly change; mhz must be a legal frequency.
int axi_qspi_set_pll_dynamic(int mhz);
// DRAM timing and refresh.
int veko_qspi_ddr_refresh(int qspi, int cs, uint32_t value);
int axi_qspi_mc_cfg(int qspi, int cs, int mhz, int factor);
// DRAM refresh off for hashing (only with the DAG loaded), and back on for one chip.
int axi_qspi_disable_refresh(int hiccupless);
int axi_qspi_enable_refresh_one(int hiccupless, int qspi, int cs);

// Bring-up of one chip: clock, DRAM and, with remap, its bad-array remapping.
int veko_qspi_vmc_cfg_for_each(int qspi, int cs, int withRemap);
int axi_qspi_vmc_cfg_all(int withRemap);
// Remap table writers: failed holds count 0-based array indexes in ascending order.
int axi_qspi_vmc_cfg(int qspi, int cs, int count, const uint32_t* failed);
int veko_qspi_vmc_en(int qspi, int cs, int count, const uint32_t* failed, int goodCount, const uint32_t* good);
// The older chip's good arrays (0..287 without the failed ones, ascending) -> good count.
int veko_qspi_vmc_creat(const uint32_t* failed, int count, uint32_t* good);
