#include "veko_qspi.h"

#include <cerrno>
#include <cstring>

#include "axi_driver.h"
#include "devseam.h"
#include "hwkit.h"
#include "veko.h"
#include "veko_cfg.h"

pthread_mutex_t g_stRegMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

class RegLock {
public:
    RegLock() { pthread_mutex_lock(&g_stRegMutex); }
    ~RegLock() { pthread_mutex_unlock(&g_stRegMutex); }
    RegLock(const RegLock&) = delete;
    RegLock& operator=(const RegLock&) = delete;
};

bool reg_offset_valid(uint32_t offset) {
    if (g_stAxiPriv.pvAxiAddr == nullptr || offset > AXI_REG_WINDOW_SIZE - 4 || (offset & 3) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "register access refused: offset 0x%x\n", offset);
        return false;
    }
    return true;
}

bool chip_works(const uint32_t (&failArray)[AXI_QSPI_NUM][AXI_CS_NUM][128], int qspi, int cs) {
    return failArray[qspi][cs][0] != 0;
}

void channel_log(int qspi) {
    uint32_t chEn = 0;
    uint32_t csEn = 0;
    axi_read_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_CH_EN), &chEn);
    axi_read_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_CS_EN), &csEn);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "qspi=%d, ch_en=0x%x\n", qspi, chEn);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "qspi=%d, cs_en=0x%x\n", qspi, csEn);
}

void channel_switch_to_pl() {
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "switch to pl\n");
    const AXI_PRIV_S& priv = g_stAxiPriv;
    if (priv.s32QspiUsed != priv.s32QspiNum) {
        int qspi = priv.s32QspiSel;
        if (qspi < 0 || qspi >= AXI_QSPI_NUM || priv.s32CsSel < 0 || priv.s32CsSel >= AXI_CS_NUM) {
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
        if (mask != 0) {
            axi_write_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_CH_EN), 1);
        }
        axi_write_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_CS_EN), mask);
        channel_log(qspi);
    }
}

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
    if (!reg_offset_valid(offset)) {
        return 0;
    }
    RegLock lock;
    seam_reg_write(g_stAxiPriv.pvAxiAddr, offset, value);
    return 0;
}

int axi_read_reg(uint32_t offset, uint32_t* value) {
    if (!reg_offset_valid(offset)) {
        *value = 0;
        return 0;
    }
    RegLock lock;
    *value = seam_reg_read(g_stAxiPriv.pvAxiAddr, offset);
    return 0;
}

int axi_write_reg_bit(uint32_t offset, uint32_t bit, int set) {
    if (bit >= 32 || !reg_offset_valid(offset)) {
        return 0;
    }
    RegLock lock;
    uint32_t value = seam_reg_read(g_stAxiPriv.pvAxiAddr, offset);
    value = set ? (value | (1u << bit)) : (value & ~(1u << bit));
    seam_reg_write(g_stAxiPriv.pvAxiAddr, offset, value);
    return 0;
}

void* axi_get_mmap_base() {
    return g_stAxiPriv.pvAxiAddr;
}

int veko_qspi_channel_switch(int direction, int mode) {
    if (direction == 1) {
        channel_switch_to_pl();
    } else {
        channel_switch_to_ps(mode);
    }
    return 0;
}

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

int axi_qspi_enable_refresh_one(int hiccupless, int qspi, int cs) {
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "refresh flag=%d\n", hiccupless);
    if (g_stAxiPriv.s32RunState != VEKO_RUN_STATE_READY) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "qspi=%d, cs=%d, dag not finish, return\n", qspi, cs);
        return 0;
    }
    if (hiccupless == 0) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "qspi=%d, cs=%d, enable refresh, return\n", qspi, cs);
        return 0;
    }
    // Refresh is only ever switched off once a DAG is loaded; the chip register path
    // that rewrites the refresh intervals comes with the DAG loader.
    hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "qspi=%d, cs=%d, refresh rewrite not available\n", qspi, cs);
    return -1;
}
