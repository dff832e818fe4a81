// A board of customer type 1 gets ETC defaults at its first analysis; the pools file is
// read as ETH at the next one, a currency change that must reboot the controller.
//   webcfg_currency_change          run on the board
//   webcfg_currency_change check HW afterwards on the host: the board's recorded hardware
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "model.h"
#include "owners.h"
#include "veko.h"
#include "veko_cfg.h"
#include "veko_webcfg.h"

namespace {

int check(const char* hw) {
    std::string text;
    if (hwmodel::model_status_json(hw, text) != 0) {
        std::printf("FAIL: no board status in %s\n", hw);
        return 1;
    }
    CJsonPtr root(cJSON_Parse(text.c_str()));
    const cJSON* reboots = cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "events"), "reboot");
    const cJSON* line9 = cJSON_GetObjectItem(
        cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "gpio"), "levels"), "9");
    int status = 0;
    if (!cJSON_IsNumber(reboots) || reboots->valueint != 1) {
        std::printf("FAIL: the board did not reboot once\n");
        status = 1;
    }
    if (!cJSON_IsNumber(line9) || line9->valueint != 0) {
        std::printf("FAIL: GPIO 9 was not driven low\n");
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
    axi_cfg_web_analysis();  // does not come back when the board reboots
    std::printf("no reboot\n");
    return 1;
}
