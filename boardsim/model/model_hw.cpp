/*
 * Applies the board's hardware requests to the shared state. A GPIO write records each change of
 * level in a ring log, and a chip reset line that rises after being driven low resets every chip
 * on its channel. The power, voltage and temperature setters store range-checked values. Firmware
 * updates and board events only bump counters or record a path. Refused input is logged to stderr
 * and returns -1.
 */
#include "model_hw.h"

#include "model_board.h"
#include "model_chip.h"

#include <cstdio>
#include <cstring>

namespace hwmodel {

int model_gpio_write(ModelState* pstState, int pin, int level) {
    if (pin < 0 || pin >= MODEL_GPIO_PINS || (level != 0 && level != 1)) {
        std::fprintf(stderr, "hwmodel: gpio write of pin %d level %d refused\n", pin, level);
        return -1;
    }
    const uint64_t bit = uint64_t{1} << pin;
    const bool driven = (pstState->u64GpioDriven & bit) != 0;
    const bool high = (pstState->u64GpioLevels & bit) != 0;
    // Repeating the level a pin already drives returns at once, so the log holds only the first
    // drive of a pin and real changes.
    if (driven && high == (level == 1)) return 0;
    pstState->u64GpioDriven |= bit;
    pstState->u64GpioLevels = level == 1 ? (pstState->u64GpioLevels | bit) : (pstState->u64GpioLevels & ~bit);
    const uint32_t seq = ++pstState->u32GpioChanges;
    // The log is a ring of MODEL_GPIO_LOG entries indexed by seq - 1: seq 1 goes to slot 0, and
    // once the count passes the ring size the oldest entry is overwritten, which u32Seq lets a
    // reader detect.
    GpioChange& change = pstState->astGpioLog[(seq - 1) % MODEL_GPIO_LOG];
    change.u32Seq = seq;
    change.s32Pin = pin;
    change.s32Level = level;
    change.u64TimeMs = model_now_ms();
    // A reset line driven high again after low resets the chips of its channel.
    if (level == 1 && driven && pin >= GPIO_CHIP_RESET_FIRST && pin < GPIO_CHIP_RESET_FIRST + AXI_QSPI_NUM)
        for (int cs = 0; cs < AXI_CS_NUM; ++cs) model_chip_reset(pstState, chip_index(pin - GPIO_CHIP_RESET_FIRST, cs));
    return 0;
}

int model_power_set(ModelState* pstState, int on) {
    // Any nonzero on becomes 1, and every call counts as a change, even one that repeats the
    // current state.
    pstState->s32PowerOn = on != 0 ? 1 : 0;
    ++pstState->u32PowerChanges;
    return 0;
}

int model_power_volt(ModelState* pstState, int volts) {
    if (volts < 0 || volts > MODEL_VOLT_MAX) {
        std::fprintf(stderr, "hwmodel: supply voltage %d refused (0..%d)\n", volts, MODEL_VOLT_MAX);
        return -1;
    }
    pstState->s32PowerVolt = volts;
    return 0;
}

int model_temp_read(const ModelState* pstState, uint8_t* temp) {
    // A null destination fails without touching the state.
    if (temp == nullptr) return -1;
    *temp = static_cast<uint8_t>(pstState->s32Temperature);
    return 0;
}

int model_temp_set(ModelState* pstState, int temp) {
    if (temp < 0 || temp > BOARD_TEMP_MAX) {
        std::fprintf(stderr, "hwmodel: temperature %d refused (0..%d)\n", temp, BOARD_TEMP_MAX);
        return -1;
    }
    pstState->s32Temperature = temp;
    return 0;
}

int model_firmware_record(ModelState* pstState, const char* file) {
    // A null file is given the length MODEL_PATH_LEN so that it fails the check below; strnlen
    // also stops scanning a path with no terminator within that bound.
    const size_t len = file != nullptr ? strnlen(file, MODEL_PATH_LEN) : MODEL_PATH_LEN;
    if (len == 0 || len >= MODEL_PATH_LEN) {
        std::fprintf(stderr, "hwmodel: firmware image path missing or longer than %zu\n", MODEL_PATH_LEN - 1);
        return -1;
    }
    // Clearing first keeps the stored path terminated, because len is always below MODEL_PATH_LEN
    // here.
    pstState->as8UpdateImage.fill('\0');
    std::memcpy(pstState->as8UpdateImage.data(), file, len);
    ++pstState->u32Updates;
    return 0;
}

int model_event_record(ModelState* pstState, std::string_view event) {
    if (event == "reboot") {
        ++pstState->u32Reboots;
        return 0;
    }
    if (event == "flash_unlock") {
        ++pstState->u32FlashUnlocks;
        return 0;
    }
    // The event is printed with an explicit length of at most 64 characters, since a string_view
    // need not be terminated.
    std::fprintf(stderr, "hwmodel: unknown board event \"%.*s\"\n", static_cast<int>(event.size() > 64 ? 64 : event.size()),
                 event.data());
    return -1;
}

}  // namespace hwmodel
