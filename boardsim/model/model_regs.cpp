#include "model_regs.h"

#include <cstdio>

namespace hwmodel {

namespace {

bool offset_ok(uint32_t offset) { return offset % 4 == 0 && offset < AXI_REG_WINDOW_SIZE; }

uint32_t& reg(ModelState* pstState, uint32_t offset) { return pstState->au32Regs[offset / 4]; }

// Write hooks of the channel block registers; the register file already holds the value.
// Registers listed without a comment have no behaviour beyond storage in this model yet.
void qspi_block_write(ModelState* /*pstState*/, uint32_t /*block*/, uint32_t reg_off, uint32_t /*value*/) {
    switch (reg_off) {
    case AXI_REG_QSPI_CTRL:           // bit 0 frame start, bit 1 master enable: frames need the chip model
    case AXI_REG_QSPI_STATUS:
    case AXI_REG_QSPI_CMD:
    case AXI_REG_QSPI_ADDR:
    case AXI_REG_QSPI_LEN:
    case AXI_REG_QSPI_TXDATA:
    case AXI_REG_QSPI_CS_EN:
    case AXI_REG_QSPI_CH_EN:
    case AXI_REG_QSPI_CLK_DIV:
    case AXI_REG_QSPI_CLK_CFG:
    case AXI_REG_QSPI_CHIP_STATUS30:
    case AXI_REG_QSPI_CHIP_STATUS34:
    case AXI_REG_QSPI_CHIP_STATUS38:
    case AXI_REG_QSPI_DAG_LEN:
    default:
        break;
    }
}

// Write hooks of the global registers (PWM_STATUS is read-only and never reaches here).
void global_write(ModelState* /*pstState*/, uint32_t offset, uint32_t /*value*/) {
    switch (offset) {
    case AXI_REG_GLOBAL_CTRL:         // masters run, DAG start pulse, fan enable: see model_update
    case AXI_REG_PWM_H_TIME:          // fan duty: see model_update
    case AXI_REG_DAG_GPIO_IN:
    case AXI_REG_DAG_ITEM_NUM:
    case AXI_REG_DAG_CACHE_NUM:
    case AXI_REG_DAG_CFG:
    case AXI_REG_CLK_UPDATE_START:
    case AXI_REG_CLK_UPDATE:
    case AXI_REG_DAG_PROGRESS:
    default:
        break;
    }
}

uint32_t global_read(ModelState* pstState, uint32_t offset) {
    switch (offset) {
    case AXI_REG_PWM_STATUS:          // the high time the PWM runs with
        return reg(pstState, AXI_REG_PWM_H_TIME);
    default:
        return reg(pstState, offset);
    }
}

}  // namespace

void model_reg_bad_access(ModelState* pstState, const char* what, uint32_t offset) {
    ++pstState->u32BadRegAccesses;
    std::fprintf(stderr, "hwmodel: register %s at bad offset 0x%X\n", what, offset);
}

uint32_t model_reg_read(ModelState* pstState, uint32_t offset) {
    if (!offset_ok(offset)) {
        model_reg_bad_access(pstState, "read", offset);
        return 0;
    }
    if (offset < AXI_QSPI_BLOCKS * AXI_QSPI_BLOCK_SIZE) return reg(pstState, offset);
    return global_read(pstState, offset);
}

void model_reg_write(ModelState* pstState, uint32_t offset, uint32_t value) {
    if (!offset_ok(offset)) {
        model_reg_bad_access(pstState, "write", offset);
        return;
    }
    if (offset == AXI_REG_PWM_STATUS) return;  // read-only
    reg(pstState, offset) = value;
    if (offset < AXI_QSPI_BLOCKS * AXI_QSPI_BLOCK_SIZE)
        qspi_block_write(pstState, offset / AXI_QSPI_BLOCK_SIZE, offset % AXI_QSPI_BLOCK_SIZE, value);
    else
        global_write(pstState, offset, value);
    model_update(pstState);
}

void model_update(ModelState* pstState) {
    const uint32_t ctrl = reg(pstState, AXI_REG_GLOBAL_CTRL);
    pstState->u32FanEnabled = (ctrl & GLOBAL_CTRL_FAN_EN) != 0 ? 1 : 0;
    uint32_t high = reg(pstState, AXI_REG_PWM_H_TIME);
    if (high > PWM_PERIOD) high = PWM_PERIOD;  // a high time beyond the period is full duty
    pstState->u32FanDuty = high * 100U / PWM_PERIOD;
}

void model_reg_reset(ModelState* pstState) {
    pstState->au32Regs.fill(0);
    model_update(pstState);
}

}  // namespace hwmodel
