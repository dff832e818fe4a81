// A board of customer type 1 gets ETC defaults at its first analysis and keeps ETC at the
// next one (no change, no reboot); the pools file then set to ETH is a real currency change,
// which must reboot the controller.
//   webcfg_currency_change          run on the board
//   webcfg_currency_change check DIR  afterwards on the host: the board folder
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "test_support.h"
#include "veko.h"
#include "veko_cfg.h"
#include "veko_webcfg.h"

namespace {

// The board's run printed the ETC analyses and did not come back from the ETH one.
int check(const std::string& dir) {
    const std::string out = read_file(dir + "/run-output.txt");
    int status = 0;
    if (out.find("dag currency ETC") == std::string::npos) {
        std::printf("FAIL: the first analysis did not take ETC\n");
        status = 1;
    }
    if (out.find("ETC kept, currency ETC") == std::string::npos) {
        std::printf("FAIL: the second analysis did not keep ETC without a reboot\n");
        status = 1;
    }
    if (out.find("no reboot") != std::string::npos) {
        std::printf("FAIL: the analysis came back\n");
        status = 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "check") == 0) {
        return check(argv[2]);
    }
    axi_init_priv();
    g_stAxiPriv.s32CustomType = 1;
    g_stCfgParam.chipVer = 2;
    unlink(VEKO_POOLS_FILE);
    axi_cfg_web_analysis();
    std::printf("dag currency %s\n", g_stCfgParam.as8DagCurrency);
    std::fflush(stdout);
    axi_cfg_web_analysis();  // the same currency: no reboot
    std::printf("ETC kept, currency %s\n", g_stCfgParam.as8Currency);
    std::fflush(stdout);
    const char* eth = R"({"code":200,"data":{"poolurl":"stratum+tcp://pool.vekopool.lan:8008","currency":"ETH"}})";
    if (veko_cfg_write_file(VEKO_POOLS_FILE, eth, std::strlen(eth)) != 0) {
        std::printf("cannot write the pools file\n");
        return 1;
    }
    axi_cfg_web_analysis();  // does not come back when the board reboots
    std::printf("no reboot\n");
    return 1;
}
