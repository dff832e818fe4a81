// Register window of the programmable logic (/dev/axi, 4096 bytes): channel blocks 0..11
// and the broadcast block 12 at c * 0x100, global registers at 0xF00. Byte offsets.
#pragma once

#include <cstdint>

constexpr uint32_t AXI_QSPI_BLOCK_SIZE = 0x100;

// Channel block registers (offset inside the block).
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

// AXI_REG_QSPI_CMD values.
constexpr uint32_t QSPI_CMD_FRAME_WRITE = 10;
constexpr uint32_t QSPI_CMD_FRAME_READ = 11;
