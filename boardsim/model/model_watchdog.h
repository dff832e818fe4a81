// The watchdog device /dev/watchdog0 (the Linux watchdog requests). Opening arms it;
// closing does not stop it. The callers hold the state lock. Results 0, or -1 with
// errno set (EFAULT missing argument, EINVAL bad value, ENOTTY unknown request).
#pragma once

#include "model_state.h"

namespace hwmodel {

constexpr int WATCHDOG_TIMEOUT_MAX = 65535;  // seconds

void model_watchdog_open(ModelState* pstState);
void model_watchdog_close(ModelState* pstState);
int model_watchdog_ioctl(ModelState* pstState, unsigned long request, void* arg);

}  // namespace hwmodel
