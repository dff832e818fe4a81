// Engineering switches of the daemon (/mnt/etc/cfg_sys.txt) and the configuration record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "axi_driver.h"

constexpr int CFG_KEY_LEN = 20;
constexpr int CFG_VALUE_LEN = 50;
constexpr int CFG_LIST_NUM = 22;
constexpr size_t CFG_LINE_BUF = 128;       // one line of a settings file, as stored
constexpr size_t CFG_LINE_MAX = 4096;      // longest line read whole before it is refused

struct CFG_LIST_S {
    char as8Key[CFG_KEY_LEN];
    char as8Value[CFG_VALUE_LEN];
};

struct CFG_PARAM_S {
    int32_t frameNum = 0;
    int32_t enablePoll = 0;
    int32_t enableQuickJob = 0;
    int32_t enablePll = 0;
    int32_t enablePlDag = 0;
    int32_t chipVer = 0;
    int32_t boardVer = 0;
    int32_t enableFullDag = 0;
    int32_t enableCycleDag = 0;
    int32_t dynamicTimer = 0;
    int32_t enableDynamicPll = 0;
    int32_t enableWdt = 0;
    int32_t peLevel = 0;
    int32_t s32Pll = 0;                               // whole-board clock, MHz
    int32_t as32QspiPll[AXI_QSPI_NUM] = {};           // per channel
    int32_t aas32ChipPll[AXI_QSPI_NUM][AXI_CS_NUM] = {};  // per chip
    int32_t s32SelectChannel = 0;
    int32_t s32MinerMode = 0;
    int32_t s32Hiccupless = 0;
    int32_t enableSelfCheck = 0;
    int32_t enableReCheckAll = 0;
    int32_t enableFullMode = 0;
    int32_t abortType = 0;
    int32_t abortQspi = 0;
    int32_t abortCs = 0;
    int32_t startPe = 0;
    int32_t endPe = 0;
    int32_t s32PoolPort = 0;
    char as8Currency[32] = {};
    char as8DagCurrency[32] = {};
    char as8PoolUrl[64] = {};
    char as8PoolUsr[64] = {};
    char as8Woker[32] = {};
    char as8PassWord[32] = {};
    char as8Mac[18] = {};                             // MAC address of eth0, "aa:bb:..."
};

extern CFG_LIST_S g_astCfgList[CFG_LIST_NUM];
extern CFG_PARAM_S g_stCfgParam;

// Loads cfg_sys.txt into the key table and the record. Every numeric switch has a range and
// "currency" is ETH or ETC: a value outside is refused with a log line, like a missing one.
// Values missing from the file or refused keep what the table held before (defaults at the
// first load). Returns 0.
int veko_cfg_analysis(const char* path);
// Logs every field of the record.
void veko_cfg_print();

// Reads one line of a text file, whole, without its line end. A line longer than
// CFG_LINE_MAX is consumed and refused (returns 1, line emptied). 0 on a line, -1 at end.
int veko_cfg_read_line(FILE* fp, std::string& line);
// Copies text into a fixed buffer of size bytes, truncating; always terminates.
void veko_cfg_copy_text(char* dst, size_t size, const char* src);
// Decimal text to integer: leading blanks and sign, then the leading digits; 0 when none.
// Saturates at the 32-bit range.
int32_t veko_cfg_atoi(const char* text);

// Reads a whole file into buf (size bytes with the terminator). Returns its length; -1 when
// it cannot be opened (errno kept, nothing logged); -2 when it does not fit (logged).
int veko_cfg_read_file(const char* path, char* buf, size_t size);
// Writes len bytes to path through a temporary file in the same folder that is renamed
// into place, so a reader never sees a half-written file. 0 / -1 (errno kept).
int veko_cfg_write_file(const char* path, const char* text, size_t len);

// Run-state files of the cfg module.
constexpr const char* VEKO_DAG_CNT_FILE = "/tmp/dag_cnt.txt";
constexpr const char* VEKO_PLL_FILE = "/mnt/pll.txt";
constexpr const char* VEKO_VMC_FILE = "/mnt/vmc.txt";

// DAG loads since boot, kept in /tmp/dag_cnt.txt.
int veko_cfg_read_dag_cnt();
int veko_cfg_write_dag_cnt();
// Each chip's clock, kept in /mnt/pll.txt. Reading returns -1 when the file is missing.
int veko_cfg_read_init_pll();
int veko_cfg_write_init_pll();
// Loads the bad-array lists of /mnt/vmc.txt; -1 when the file is missing or too short.
int veko_cfg_read_vmc_file();
