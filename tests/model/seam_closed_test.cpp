// A process whose BOARD_SIM names a folder without a board model: every device call
// fails and nothing reaches the real hardware or the host's files.
#include "axi_driver.h"
#include "devseam.h"
#include "hwdir_fixture.h"

#include <fcntl.h>
#include <sys/mman.h>

namespace {

TEST(SeamClosed, EveryCallFailsWithoutAModel) {
    EXPECT_TRUE(seam_simulated());
    EXPECT_EQ(seam_open(SEAM_DEV_AXI, O_RDWR), -1);
    EXPECT_EQ(seam_open(SEAM_DEV_WATCHDOG, O_RDWR), -1);
    EXPECT_EQ(seam_open("/etc/hostname", O_RDONLY), -1) << "no plain-file fallback either";
    EXPECT_EQ(seam_mmap(4096, PROT_READ, MAP_SHARED, 0, 0), MAP_FAILED);
    EXPECT_EQ(seam_ioctl(0, AXI_IOC_SEND_NONCE, nullptr), -1);
    EXPECT_EQ(seam_netlink_socket(NETLINK_AXI_RESULT), -1);
    EXPECT_EQ(seam_gpio_write(13, 1), -1);
    EXPECT_EQ(seam_power_set(1), -1);
    EXPECT_EQ(seam_power_volt(12), -1);
    uint8_t temp = 0;
    EXPECT_EQ(seam_temp_read(&temp), -1);
    EXPECT_EQ(seam_firmware_write("/etc/hostname"), -1);
    int word = 0;
    EXPECT_EQ(seam_reg_read(&word, 0), 0u);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    TempHwdir hw;  // an empty folder: no state file
    if (hw.path().empty()) return 1;
    setenv("BOARD_SIM", hw.path().c_str(), 1);
    return RUN_ALL_TESTS();
}
