// The register window of the programmable logic (4096 bytes, 1024 registers of 32 bits):
// channel blocks 0..11 and the broadcast block 12 at c * 0x100, global registers at 0xF00.
// Every register reads back what was last written unless its case says otherwise.
// The callers hold the state lock.
#pragma once

#include "model_state.h"

#include <cstdint>

#include "axi_regs.h"

namespace hwmodel {

constexpr uint32_t AXI_QSPI_BLOCKS = 13;  // channels 0..11 and the broadcast block 12
constexpr uint32_t AXI_QSPI_BROADCAST_BLOCK = 12;
constexpr int32_t AXI_QSPI_BROADCAST_CS = 12;

constexpr uint32_t QSPI_CTRL_START = 1U << 0;
constexpr uint32_t QSPI_CTRL_ENABLE = 1U << 1;
constexpr uint32_t QSPI_STATUS_DONE = 1U << 0;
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
