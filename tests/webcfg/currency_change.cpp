// A board of customer type 1 gets ETC defaults at its first analysis; the pools file is
// read as ETH at the next one, a currency change that must reboot the controller.
#include <cstdio>
#include <unistd.h>

#include "veko.h"
#include "veko_cfg.h"
#include "veko_webcfg.h"

int main() {
    axi_init_priv();
    g_stAxiPriv.s32CustomType = 1;
    g_stCfgParam.chipVer = 2;
    unlink(VEKO_POOLS_FILE);
    axi_cfg_web_analysis();
    std::printf("dag currency %s\n", g_stCfgParam.as8DagCurrency);
    std::fflush(stdout);
    axi_cfg_web_analysis();  // does not come back when the board reboots
    std::printf("no reboot\n");
    return 1;
}
