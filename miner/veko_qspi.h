// Register window of the programmable logic and the QSPI masters behind it.
#pragma once

#include <pthread.h>

#include <cstdint>

// Channel block c (0..11, 12 = broadcast master) starts at c * 0x100.
constexpr uint32_t AXI_QSPI_BLOCK_SIZE = 0x100;
constexpr int AXI_QSPI_BROADCAST = 12;
constexpr uint32_t AXI_REG_QSPI_CTRL = 0x00;
constexpr uint32_t AXI_REG_QSPI_STATUS = 0x04;
constexpr uint32_t AXI_REG_QSPI_CMD = 0x10;
constexpr uint32_t AXI_REG_QSPI_ADDR = 0x14;
constexpr uint32_t AXI_REG_QSPI_LEN = 0x18;
constexpr uint32_t AXI_REG_QSPI_TXDATA = 0x1C;
constexpr uint32_t AXI_REG_QSPI_CS_EN = 0x20;
constexpr uint32_t AXI_REG_QSPI_CH_EN = 0x24;
constexpr uint32_t AXI_REG_QSPI_CLK_DIV = 0x28;
constexpr uint32_t AXI_REG_QSPI_CLK_CFG = 0x2C;
constexpr uint32_t AXI_REG_QSPI_CHIP_STATUS30 = 0x30;
constexpr uint32_t AXI_REG_QSPI_CHIP_STATUS34 = 0x34;
constexpr uint32_t AXI_REG_QSPI_CHIP_STATUS38 = 0x38;
constexpr uint32_t AXI_REG_QSPI_DAG_LEN = 0x40;
// Global registers.
constexpr uint32_t AXI_REG_GLOBAL_CTRL = 0xF00;
constexpr uint32_t AXI_REG_DAG_GPIO_IN = 0xF04;
constexpr uint32_t AXI_REG_DAG_ITEM_NUM = 0xF10;
constexpr uint32_t AXI_REG_DAG_CACHE_NUM = 0xF14;
constexpr uint32_t AXI_REG_DAG_CFG = 0xF18;
constexpr uint32_t AXI_REG_CLK_UPDATE_START = 0xF20;
constexpr uint32_t AXI_REG_CLK_UPDATE = 0xF28;
constexpr uint32_t AXI_REG_DAG_PROGRESS = 0xF30;
constexpr uint32_t AXI_REG_PWM_H_TIME = 0xF34;
constexpr uint32_t AXI_REG_PWM_STATUS = 0xF38;

constexpr uint32_t axi_qspi_reg(int channel, uint32_t reg) {
    return static_cast<uint32_t>(channel) * AXI_QSPI_BLOCK_SIZE + reg;
}

extern pthread_mutex_t g_stRegMutex;

// Window access; each call is one locked step. Offsets outside the window are refused.
int axi_write_reg(uint32_t offset, uint32_t value);
int axi_read_reg(uint32_t offset, uint32_t* value);
// Read-modify-write of one bit; a bit number of 32 or more changes nothing.
int axi_write_reg_bit(uint32_t offset, uint32_t bit, int set);
void* axi_get_mmap_base();

// Hands the channels to the logic (direction 1) or takes them back (direction 0).
int veko_qspi_channel_switch(int direction, int mode);
// Tells the driver the geometry and which chips take jobs.
int veko_qspi_cfg_board_info();

// Re-enables DRAM refresh of one chip before it is stopped, so it keeps its DRAM.
int axi_qspi_enable_refresh_one(int hiccupless, int qspi, int cs);
