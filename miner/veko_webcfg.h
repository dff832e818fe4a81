// Web parameter files (pools, performance, per-chip clocks, network) and the run-state
// files of the statistics (scene) and of the last aborted chip.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* VEKO_POOLS_FILE = "/mnt/etc/page_pools_params.json";
constexpr const char* VEKO_PERFORMANCE_FILE = "/mnt/etc/page_performance_params.json";
constexpr const char* VEKO_DYNAMIC_FILE = "/mnt/etc/page_dynamic_params.json";
constexpr const char* VEKO_NETWORK_FILE = "/mnt/etc/page_network_params.json";

// Factory pool of customer type 0. /etc/hosts of the board names the pool host.
constexpr const char* VEKO_FACTORY_POOL_URL = "stratum+tcp://pool.vekopool.lan:6688";
constexpr const char* VEKO_FACTORY_WALLET = "0x8c2e5a7d19f04b63e2a9c8d7f1b05e4a6d3c92f7";
constexpr const char* VEKO_FACTORY_WORKER = "sysworker01";
// The password the pool login sends; also the default pool password.
constexpr const char* VEKO_POOL_PASSWORD_PLACEHOLDER = "x";

constexpr size_t VEKO_WEB_FILE_MAX = 1024;        // web parameter files are read whole
constexpr size_t VEKO_LINECHART_FILE_MAX = 8192;  // scene page documents are read whole
constexpr int VEKO_PLL_STEP = 25;                 // MHz per clock step

constexpr const char* VEKO_UPTIME_FILE = "/tmp/uptime.txt";
constexpr const char* VEKO_DIFFICULT_FILE = "/tmp/difficultVal.txt";
constexpr const char* VEKO_INTR_FILE = "/tmp/board_intr.txt";
constexpr const char* VEKO_LINECHART_FILE = "/tmp/linechart.json";
constexpr const char* VEKO_POOLS_MINERINFO_FILE = "/tmp/pools_minerinfo.json";
constexpr const char* VEKO_ABORT_FILE = "/tmp/abort.json";
constexpr long VEKO_ABORT_TIME_MAX = 1000000000000L;  // seconds; a larger "time" is refused

// Counts the analysis, then reads the pools, performance and dynamic files.
int axi_cfg_web_analysis();
// Reads one web parameter file (kind chosen by its name); writes defaults when it is
// missing or does not parse. -1 when a missing file cannot be created.
int axi_cfg_file_analysis(const char* path);
// s32DefaultNet = the network file holds "default". -1 when the file is missing.
int veko_network_file_analysis(const char* path);
// Lowers the chip's stored clock one step / puts back its saved clock.
int axi_cfg_write_dynamic_file(int qspi, int cs);
int axi_cfg_restore_dynamic_file(int qspi, int cs);
// Lowest clock a chip may be lowered to; -1 no chip version, -2 unknown version.
int axi_cfg_get_limit_pll();

// Pool setting splits: "scheme://host:port", "account.worker". The currency is "ETH" or
// "ETC" as given, any other text is taken as "ETH"; from the second web analysis on, a
// currency other than the one of the DAG reboots the board.
int axi_cfg_parse_url(const char* url);
int axi_cfg_parse_usr(const char* usr);
int axi_cfg_parse_currency(const char* currency);

// Statistics kept in /tmp across daemon restarts.
int veko_save_scene();
int veko_save_scene_analysis();
int veko_write_uptime_file(long time);
int veko_write_difficultVal_file();
int veko_write_intr_file();

// The last chip aborted for interrupt failures, with the time of the stop in seconds since
// boot (the record lives in /tmp, which a boot starts empty, and a wall-clock step must not
// change the interval to the next stop). The analysis leaves a member that is missing, or
// outside the board or 0..VEKO_ABORT_TIME_MAX, as the caller set it.
int axi_save_abort(int qspi, int cs);
int axi_save_abort_analysis(int* qspi, int* cs, long* time);
