// DAG preparation: the hand-over point of new work from the pool client.
#pragma once

#include "veko_server.h"

// Called by the pool receive thread for every new work package. 0.
int axi_dag_process(WORK_PACK_S* pack);
