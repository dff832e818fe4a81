// The chip register writes of the daemon's bring-up of an s2/s3 chip, through any write
// path (the model's bus face, or a driver transfer through the seam), with any step left
// out: PLL switch (output off, update pulse around the divider), output enable, DRAM
// refresh of every controller with its period, timing apply, controller start.
#pragma once

#include "axi_driver.h"
#include "devseam.h"

#include <cstdint>

namespace chipsetup {

constexpr uint32_t PLL_OUT_EN = 0x6302C00C;
constexpr uint32_t PLL_UPDATE = 0x6302C020;
constexpr uint32_t PLL_DIV = 0x6302C01C;
constexpr uint32_t PLL_DIV_550MHZ = 21;
constexpr uint32_t REFRESH_INTERVAL = 0x6000200C;
constexpr uint32_t REFRESH_PERIOD = 0x6000201C;
constexpr uint32_t TIMING_APPLY = 0x60022014;
constexpr uint32_t MC_START = 0x65022014;
constexpr uint32_t REFRESH_ON = 256;
constexpr uint32_t REFRESH_OFF = 0x3FFFFFF;
constexpr uint32_t PE_STRIDE = 0x1000000;
constexpr uint32_t MC_STRIDE = 0x1000;

struct BringUp {
    bool pllUpdate = true;     // the update pulse around the divider
    bool outputEnable = true;  // output enabled after the lock
    bool refreshOn = true;     // false: every controller's refresh stopped
    bool mcStart = true;       // the controller start word
};

// Every controller's refresh interval (REFRESH_ON or REFRESH_OFF).
template <typename Write>
void chip_refresh(Write&& write, uint32_t interval) {
    for (uint32_t pe = 0; pe < 12; ++pe)
        for (uint32_t mc = 0; mc < 32; ++mc) write(REFRESH_INTERVAL + pe * PE_STRIDE + mc * MC_STRIDE, interval);
}

// write(chip address, value) for every word of the bring-up, in the daemon's order.
template <typename Write>
void chip_bring_up(Write&& write, BringUp steps = {}) {
    write(PLL_OUT_EN, 0);
    if (steps.pllUpdate) write(PLL_UPDATE, 1);
    write(PLL_DIV, PLL_DIV_550MHZ);
    if (steps.pllUpdate) write(PLL_UPDATE, 0);
    if (steps.outputEnable) write(PLL_OUT_EN, 1);
    chip_refresh(write, steps.refreshOn ? REFRESH_ON : REFRESH_OFF);
    for (uint32_t pe = 0; pe < 12; ++pe) {
        for (uint32_t mc = 0; mc < 32; ++mc) write(REFRESH_PERIOD + pe * PE_STRIDE + mc * MC_STRIDE, 550 * 60 * 1000);
        write(TIMING_APPLY + pe * PE_STRIDE, 1);
    }
    if (steps.mcStart) write(MC_START, 5);
}

// One chip register write by the driver's transfer request on the /dev/axi descriptor fd
// (through the device seam); false when the driver refuses it.
inline bool xfer_write(int fd, int qspi, int cs, uint32_t addr, uint32_t value) {
    AXI_QSPI_XFER_S x;
    x.u32Addr = addr;
    x.s32Qspi = qspi;
    x.s32Cs = cs;
    x.s32Len = 1;
    x.s32Dir = 1;
    x.au32Data[0] = value;
    return seam_ioctl(fd, AXI_IOC_QSPI_XFER, &x) == 0;
}

}  // namespace chipsetup
