// The register window of the programmable logic (4096 bytes, 1024 registers of 32 bits):
// channel blocks 0..11 and the broadcast block 12 at c * 0x100, global registers at 0xF00.
// Every register reads back what was last written unless its case says otherwise.
// The callers hold the state lock.
#pragma once

#include "model_state.h"

#include <cstdint>

namespace hwmodel {

constexpr uint32_t AXI_QSPI_BLOCKS = 13;  // channels 0..11 and the broadcast block 12
constexpr uint32_t AXI_QSPI_BROADCAST_BLOCK = 12;
constexpr int32_t AXI_QSPI_BROADCAST_CS = 12;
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

constexpr uint32_t QSPI_CTRL_START = 1U << 0;
constexpr uint32_t QSPI_CTRL_ENABLE = 1U << 1;
constexpr uint32_t QSPI_STATUS_DONE = 1U << 0;
constexpr uint32_t QSPI_CMD_FRAME_WRITE = 10;
constexpr uint32_t QSPI_CMD_FRAME_READ = 11;
constexpr uint32_t CLK_UPDATE_APPLY = 0x7F000;

constexpr uint32_t GLOBAL_CTRL_QSPI_RUN = 1U << 0;
constexpr uint32_t GLOBAL_CTRL_DAG_START = 1U << 1;
constexpr uint32_t GLOBAL_CTRL_FAN_EN = 1U << 2;
constexpr uint32_t PWM_PERIOD = 2500;

// Register access at a byte offset of the window. An offset that is unaligned or outside
// the window is counted in the state and logged: reads give 0, writes are dropped.
uint32_t model_reg_read(ModelState* pstState, uint32_t offset);
void model_reg_write(ModelState* pstState, uint32_t offset, uint32_t value);

// Counts and logs an access the window cannot take (what: "read" / "write").
void model_reg_bad_access(ModelState* pstState, const char* what, uint32_t offset);

// True when the broadcast block reaches this chip: present, and its channel and chip
// select handed to the logic (CH_EN, CS_EN).
bool model_broadcast_target(ModelState* pstState, int chip);

// Recomputes the state derived from the registers (fan).
void model_update(ModelState* pstState);

// Power-on values of the register window.
void model_reg_reset(ModelState* pstState);

}  // namespace hwmodel
