#include "model_regs.h"

#include "model_chip.h"
#include "model_dag.h"

#include <cstdio>

namespace hwmodel {

namespace {

bool offset_ok(uint32_t offset) { return offset % 4 == 0 && offset < AXI_REG_WINDOW_SIZE; }

uint32_t& reg(ModelState* pstState, uint32_t offset) { return pstState->au32Regs[offset / 4]; }

uint32_t block_reg(ModelState* pstState, uint32_t block, uint32_t reg_off) {
    return reg(pstState, block * AXI_QSPI_BLOCK_SIZE + reg_off);
}

bool master_runs(ModelState* pstState, uint32_t block) {
    return (reg(pstState, AXI_REG_GLOBAL_CTRL) & GLOBAL_CTRL_QSPI_RUN) != 0 &&
           (block_reg(pstState, block, AXI_REG_QSPI_CTRL) & QSPI_CTRL_ENABLE) != 0;
}

// Performs QSPI_CMD at QSPI_ADDR for QSPI_LEN words on the chip select that the last
// driver transfer on the channel named (the broadcast block with chip select 12: every
// enabled chip). The push FIFO empties at each start; done reads 1 until the start bit
// is cleared. A master held in reset does nothing and never reports done; nor does a
// frame to a chip with the frame_hang fault (which receives nothing of it).
void frame_start(ModelState* pstState, uint32_t block) {
    QspiMasters& q = pstState->stQspi;
    uint32_t& pushed = q.au32PushCnt[block];
    if (!master_runs(pstState, block)) {
        ++q.u32FramesInReset;
        pushed = 0;
        return;
    }
    ++q.u32Frames;
    if (q.au32ClockDiv[block] == 0) ++q.u32UnclockedXfers;
    const uint32_t cmd = block_reg(pstState, block, AXI_REG_QSPI_CMD);
    const uint32_t addr = block_reg(pstState, block, AXI_REG_QSPI_ADDR);
    uint32_t len = block_reg(pstState, block, AXI_REG_QSPI_LEN);
    if (len > QSPI_FRAME_WORDS) {
        ++q.u32PushOverflows;
        len = QSPI_FRAME_WORDS;
    }
    std::array<uint32_t, QSPI_FRAME_WORDS> words{};
    for (uint32_t n = 0; n < pushed && n < len; ++n) words[n] = q.aau32Push[block][n];
    pushed = 0;
    const int32_t cs = pstState->stDriver.as32XferCs[block];
    bool hung = false;
    for (int chip = 0; chip < MODEL_CHIPS; ++chip) {
        const bool target = block == AXI_QSPI_BROADCAST_BLOCK
                                ? cs == AXI_QSPI_BROADCAST_CS && model_broadcast_target(pstState, chip)
                                : chip == chip_index(static_cast<int>(block), cs) && cs >= 0 && cs < AXI_CS_NUM;
        if (!target) continue;
        if (pstState->stBoard.astFaults[static_cast<size_t>(chip)].u8FrameHang != 0) {
            hung = true;
            continue;
        }
        if (cmd == QSPI_CMD_FRAME_WRITE) model_chip_frame_write(pstState, chip, addr, words.data(), len);
        if (cmd == QSPI_CMD_FRAME_READ && block != AXI_QSPI_BROADCAST_BLOCK) model_chip_frame_read(pstState, chip, addr, len);
    }
    if (block != AXI_QSPI_BROADCAST_BLOCK && (cs < 0 || cs >= AXI_CS_NUM)) ++q.u32FramesNoChip;
    if (hung) return;
    reg(pstState, block * AXI_QSPI_BLOCK_SIZE + AXI_REG_QSPI_STATUS) |= QSPI_STATUS_DONE;
}

// Write hooks of the channel block registers; the register file already holds the value.
// Registers listed without a comment have no behaviour beyond storage.
void qspi_block_write(ModelState* pstState, uint32_t block, uint32_t reg_off, uint32_t value, uint32_t before) {
    QspiMasters& q = pstState->stQspi;
    switch (reg_off) {
    case AXI_REG_QSPI_CTRL:           // bit 0 frame start, bit 1 master enable
        if ((before & QSPI_CTRL_ENABLE) != 0 && (value & QSPI_CTRL_ENABLE) == 0) model_dag_master_reset(pstState, block);
        if ((value & QSPI_CTRL_START) != 0 && (before & QSPI_CTRL_START) == 0) frame_start(pstState, block);
        if ((value & QSPI_CTRL_START) == 0)
            reg(pstState, block * AXI_QSPI_BLOCK_SIZE + AXI_REG_QSPI_STATUS) &= ~QSPI_STATUS_DONE;
        break;
    case AXI_REG_QSPI_TXDATA:         // push FIFO of the next frame
        if (q.au32PushCnt[block] < QSPI_FRAME_WORDS)
            q.aau32Push[block][q.au32PushCnt[block]++] = value;
        else
            ++q.u32PushOverflows;
        break;
    case AXI_REG_QSPI_STATUS:         // done bit: the master's, a write changes nothing
    case AXI_REG_QSPI_CHIP_STATUS30:  // the DAG generator's chip status words
    case AXI_REG_QSPI_CHIP_STATUS34:
    case AXI_REG_QSPI_CHIP_STATUS38:
        reg(pstState, block * AXI_QSPI_BLOCK_SIZE + reg_off) = before;
        break;
    case AXI_REG_QSPI_CMD:
    case AXI_REG_QSPI_ADDR:
    case AXI_REG_QSPI_LEN:
    case AXI_REG_QSPI_CS_EN:          // chips handed to the logic
    case AXI_REG_QSPI_CH_EN:          // channel handed to the logic
    case AXI_REG_QSPI_CLK_DIV:        // takes effect with CLK_UPDATE
    case AXI_REG_QSPI_CLK_CFG:
    case AXI_REG_QSPI_DAG_LEN:        // taken by the DAG generator at its start
    default:
        break;
    }
}

// Write hooks of the global registers (PWM_STATUS is read-only and never reaches here).
void global_write(ModelState* pstState, uint32_t offset, uint32_t value, uint32_t before) {
    switch (offset) {
    case AXI_REG_GLOBAL_CTRL:         // masters run, fan enable (see model_update); bit 1 starts the DAG generator
        if ((before & GLOBAL_CTRL_QSPI_RUN) != 0 && (value & GLOBAL_CTRL_QSPI_RUN) == 0)
            for (uint32_t block = 0; block < AXI_QSPI_NUM; ++block) model_dag_master_reset(pstState, block);
        if ((value & GLOBAL_CTRL_DAG_START) != 0 && (before & GLOBAL_CTRL_DAG_START) == 0) model_dag_start(pstState);
        break;
    case AXI_REG_DAG_GPIO_IN:         // inputs from the logic: a write changes nothing
    case AXI_REG_DAG_PROGRESS:
        reg(pstState, offset) = before;
        break;
    case AXI_REG_PWM_H_TIME:          // fan duty: see model_update
    case AXI_REG_DAG_ITEM_NUM:
    case AXI_REG_DAG_CACHE_NUM:
    case AXI_REG_DAG_CFG:
    case AXI_REG_CLK_UPDATE:          // the dividers written so far take effect
        if (value == CLK_UPDATE_APPLY)
            for (uint32_t block = 0; block < AXI_QSPI_BLOCKS; ++block)
                pstState->stQspi.au32ClockDiv[block] = block_reg(pstState, block, AXI_REG_QSPI_CLK_DIV);
        break;
    case AXI_REG_CLK_UPDATE_START:
    default:
        break;
    }
}

uint32_t global_read(ModelState* pstState, uint32_t offset) {
    switch (offset) {
    case AXI_REG_PWM_STATUS:          // the high time the PWM runs with
        return reg(pstState, AXI_REG_PWM_H_TIME);
    case AXI_REG_DAG_GPIO_IN:         // the DAG generator's progress and end
    case AXI_REG_DAG_PROGRESS:
        model_dag_advance(pstState);
        return reg(pstState, offset);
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
    if (offset < AXI_QSPI_BLOCKS * AXI_QSPI_BLOCK_SIZE) {
        const uint32_t reg_off = offset % AXI_QSPI_BLOCK_SIZE;
        if (reg_off == AXI_REG_QSPI_CHIP_STATUS30 || reg_off == AXI_REG_QSPI_CHIP_STATUS34 ||
            reg_off == AXI_REG_QSPI_CHIP_STATUS38)
            model_dag_advance(pstState);
        return reg(pstState, offset);
    }
    return global_read(pstState, offset);
}

void model_reg_write(ModelState* pstState, uint32_t offset, uint32_t value) {
    if (!offset_ok(offset)) {
        model_reg_bad_access(pstState, "write", offset);
        return;
    }
    if (offset == AXI_REG_PWM_STATUS) return;  // read-only
    const uint32_t before = reg(pstState, offset);
    reg(pstState, offset) = value;
    if (offset < AXI_QSPI_BLOCKS * AXI_QSPI_BLOCK_SIZE)
        qspi_block_write(pstState, offset / AXI_QSPI_BLOCK_SIZE, offset % AXI_QSPI_BLOCK_SIZE, value, before);
    else
        global_write(pstState, offset, value, before);
    model_update(pstState);
}

void model_update(ModelState* pstState) {
    const uint32_t ctrl = reg(pstState, AXI_REG_GLOBAL_CTRL);
    pstState->u32FanEnabled = (ctrl & GLOBAL_CTRL_FAN_EN) != 0 ? 1 : 0;
    uint32_t high = reg(pstState, AXI_REG_PWM_H_TIME);
    if (high > PWM_PERIOD) high = PWM_PERIOD;  // a high time beyond the period is full duty
    pstState->u32FanDuty = high * 100U / PWM_PERIOD;
}

bool model_broadcast_target(ModelState* pstState, int chip) {
    const uint32_t block = static_cast<uint32_t>(chip / AXI_CS_NUM);
    return model_chip_present(pstState, chip) && block_reg(pstState, block, AXI_REG_QSPI_CH_EN) == 1 &&
           ((block_reg(pstState, block, AXI_REG_QSPI_CS_EN) >> (chip % AXI_CS_NUM)) & 1u) != 0;
}

void model_reg_reset(ModelState* pstState) {
    pstState->au32Regs.fill(0);
    model_update(pstState);
}

}  // namespace hwmodel
