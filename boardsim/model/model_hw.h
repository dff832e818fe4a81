// Board hardware behind the support library: GPIO lines, hashboard power, temperature,
// firmware updates and board events. The callers hold the state lock.
#pragma once

#include "model_state.h"

#include <string_view>

namespace hwmodel {

constexpr int MODEL_VOLT_MAX = 20;
constexpr int GPIO_CHIP_RESET_FIRST = 36;  // lines 36..47 reset the chips of channels 0..11

// Drives pin (0..63) to level (0/1); a change of level is logged with the time. 0 / -1.
int model_gpio_write(ModelState* pstState, int pin, int level);
int model_power_set(ModelState* pstState, int on);
// volts 0..MODEL_VOLT_MAX. 0 / -1.
int model_power_volt(ModelState* pstState, int volts);
int model_temp_read(const ModelState* pstState, uint8_t* temp);
// temp 0..150 degrees. 0 / -1.
int model_temp_set(ModelState* pstState, int temp);
// Records the image path of a firmware update (bounded; a longer path fails). 0 / -1.
int model_firmware_record(ModelState* pstState, const char* file);
// "reboot" or "flash_unlock". 0 / -1.
int model_event_record(ModelState* pstState, std::string_view event);

}  // namespace hwmodel
