#include "veko_dag.h"

#include "hwkit.h"
#include "veko_misc.h"

// For now the package's seed is only logged; the DAG loader completes this function: a new
// seed wakes the DAG thread, a known seed becomes a job.
int axi_dag_process(WORK_PACK_S* pack) {
    if (pack == nullptr) {
        return -1;
    }
    char seed[2 + 2 * VEKO_HASH_LEN + 1] = {};
    veko_misc_hex_buffer_to_str(seed, pack->au8Seed, VEKO_HASH_LEN, 1);
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_process seed:%s\n", seed);
    return 0;
}
