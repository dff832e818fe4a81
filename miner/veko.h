// veko start-up, operating modes, signals and the orderly exit; the central state record.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "axi_driver.h"

constexpr int AXI_FAIL_ARRAY_LEN = 128;
constexpr const char* VEKO_LOCK_FILE = "/tmp/lock_file";
constexpr const char* VEKO_CFG_SYS_FILE = "/mnt/etc/cfg_sys.txt";
constexpr const char* VEKO_CFG_LOG_FILE = "/mnt/etc/cfg_log.txt";
constexpr int VEKO_RUN_STATE_READY = 5;  // DAG loaded, jobs may run

struct AXI_PRIV_S {
    int32_t s32QspiNum = 0;
    int32_t s32CsNum = 0;
    int32_t s32QspiUsed = 0;
    int32_t s32CsUsed = 0;
    int32_t s32QspiSel = 0;
    int32_t s32CsSel = 0;
    int32_t s32AxiFd = -1;
    int32_t s32DagFd = -1;
    int32_t s32ManageAcceptFd = -1;
    int32_t s32ManageListenFd = -1;
    int32_t s32SetenvAcceptFd = -1;
    int32_t s32SetenvListenFd = -1;
    float f32SelfCheckProgress = 0.01f;
    int32_t s32RunState = 0;
    int32_t s32RedLedMode = 1;
    int32_t s32GreenLedMode = 1;
    int32_t s32DefaultNet = 0;
    int32_t s32SelfCheckStatus = 0;
    void* pvAxiAddr = nullptr;
    void* pvDagAddr = nullptr;
    uint32_t aaau32FailArray[AXI_QSPI_NUM][AXI_CS_NUM][AXI_FAIL_ARRAY_LEN] = {};
    uint32_t aaau32FailArrayCopy[AXI_QSPI_NUM][AXI_CS_NUM][AXI_FAIL_ARRAY_LEN] = {};
    uint32_t aau32FailArrayLen[AXI_QSPI_NUM][AXI_CS_NUM] = {};
    int32_t aas32AsicStatus[AXI_QSPI_NUM][AXI_CS_NUM] = {};
    int32_t as32QspiDead[AXI_QSPI_NUM] = {};
    uint32_t aau32ChipFreq[AXI_QSPI_NUM][AXI_CS_NUM] = {};
    int32_t aas32FreqDown[AXI_QSPI_NUM][AXI_CS_NUM] = {};
    int32_t s32PoolStatus = 0;
    int32_t s32CustomType = 0;
    int32_t s32VmcChipCnt = 0;
    int32_t s32VmcArrayCnt = 0;
    int32_t s32WebCfgCount = 0;
    int32_t aas32IrqFail[AXI_QSPI_NUM][AXI_CS_NUM] = {};
    int32_t s32DagCnt = 0;
    uint64_t u64VmcOverFlow = 0;  // bits 0..47 chips (VEKO_VMC_CHIP_BITS), 48..63 the board's serial
    int32_t s32RefreshDisabled = 0;
};

// The bits of u64VmcOverFlow that name chips (qspi x 4 + cs): set for a chip whose bad-array
// list overflowed or that cannot hold the DAG, cleared when /mnt/vmc.txt is read again.
constexpr uint64_t VEKO_VMC_CHIP_BITS = (uint64_t{1} << (AXI_QSPI_NUM * AXI_CS_NUM)) - 1;

extern AXI_PRIV_S g_stAxiPriv;

// A single-chip run ("veko 1 QSPI CS"): fewer channels in use than the board has.
inline bool veko_single_chip_run() {
    return g_stAxiPriv.s32QspiUsed != g_stAxiPriv.s32QspiNum;
}

// Every chip in use: the selected one on a single-chip run, else the channels and chip
// selects in use.
template <typename Fn>
void for_each_chip_in_use(Fn fn) {
    const AXI_PRIV_S& priv = g_stAxiPriv;
    if (veko_single_chip_run()) {
        if (axi_chip_in_board(priv.s32QspiSel, priv.s32CsSel)) {
            fn(priv.s32QspiSel, priv.s32CsSel);
        }
        return;
    }
    for (int qspi = 0; qspi < priv.s32QspiUsed && qspi < AXI_QSPI_NUM; ++qspi) {
        for (int cs = 0; cs < priv.s32CsUsed && cs < AXI_CS_NUM; ++cs) {
            fn(qspi, cs);
        }
    }
}

extern pthread_t g_stThreadLightRed;
extern pthread_t g_stThreadLightGreen;
extern pthread_t g_stThreadNetStatus;
extern pthread_t g_stThreadSelfCheck;
extern int32_t g_s32ServerFd;  // pool socket, -1 while closed

// The daemon's entry point: start-up, then the operation named on the command line.
// buildStamp is the program's build time, "YYYYMMDD-HHMMSS", logged at start-up.
int veko_main(int argc, char** argv, const char* buildStamp);

void axi_init_priv();
int axi_normal_mode(int qspi, int cs);
// Orderly exit without saving the run state; safe from any thread, runs once.
[[noreturn]] void axi_exit(int code);
int axi_thread_cancel(pthread_t thread);
void axi_print_time();
int veko_chip_version_check(int qspi, int cs);
int axi_get_chip_version();
int axi_set_fan_pwm(int percent);

// Front LEDs: GPIO lines and blink modes.
constexpr int VEKO_RED_LED_GPIO = 15;
constexpr int VEKO_GREEN_LED_GPIO = 13;
constexpr const char* VEKO_DEFAULT_IP = "192.168.1.254";  // the board's factory address

// Stores each non-zero mode; a zero leaves that LED as it is.
void axi_led_set(int green, int red);
// Thread bodies of the red and green LEDs and of the eth0 link watcher.
void* axi_led_red_thread_handler(void* arg);
void* axi_led_green_thread_handler(void* arg);
void* axi_net_status_thread_handler(void* arg);
