/*
 * Holds the miner's shared statistics, the 24-hour line chart and the first-job time as globals,
 * and writes any cJSON tree to a file as the formatted text of cJSON_Print, stored through
 * veko_cfg_write_file.
 */
#include "veko_web.h"

#include <cstring>

#include "hwkit.h"
#include "owners.h"
#include "veko_cfg.h"

SOLUTION_ACCOUNT_S g_solutionAccount;
double g_f32LineChart[WEB_LINECHART_LEN] = {};
RelaxedAtomic<long> g_s32lFirstSendJobTime = 0;

int veko_web_write_jsonfile(const char* path, const cJSON* json) {
    CJsonText text(cJSON_Print(json));
    if (!text) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "write_file json string is null\n");
        return -1;
    }
    if (veko_cfg_write_file(path, text.get(), std::strlen(text.get())) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open %s file failed\n", path);
        return -1;
    }
    return 0;
}
