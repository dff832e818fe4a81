// The board driver's requests: /dev/axi ioctls and the /dev/dagk cache flush.
// The callers hold the state lock. Results 0, or -1 with errno set:
// EFAULT for a missing argument or a known request number with the wrong record size,
// EINVAL for an unknown request or a record with values out of range.
#pragma once

#include "model_state.h"

namespace hwmodel {

int model_axi_ioctl(ModelState* pstState, unsigned long request, void* arg);

void model_dagk_open(ModelState* pstState);
int model_dagk_ioctl(ModelState* pstState, unsigned long request, void* arg);

}  // namespace hwmodel
