// Runs as the only program of a fresh simulated board.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "hwkit.h"
#include "test_util.h"

namespace {

const std::string kCfg = "/mnt/etc/cfg_log.txt";
// The default log is named after the running program, so a program called test_board writes
// /tmp/log/test_board.log.
const std::string kDefaultLog = std::string("/tmp/log/") + program_invocation_short_name + ".log";

TEST(HwkitOnBoard, LogsToTmpLogWithDefaultsUntilSettingsExist) {
    // With the settings file gone, analysis returns -1 and the defaults apply: level 2, which
    // hides the debug entry.
    std::filesystem::remove(kCfg);
    EXPECT_EQ(hwkit_log_cfg_analysis(kCfg.c_str()), -1);
    hwkit_log_cfg_print();
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "debug hidden\n");
    std::string text = read_file(kDefaultLog);
    EXPECT_NE(text.find("level 2, file " + kDefaultLog +
                        ", max_size 1048576, rotate 2, console 0, job_printk 0, int_printk 0\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("debug hidden"), std::string::npos);

    // A fresh board may have no /mnt/etc, so it is created before the settings are written.
    std::filesystem::create_directories("/mnt/etc");
    write_file(kCfg, "level=3\njob_printk=1\n");
    // Once the file exists, level 3 lets debug entries through and job_printk=1 is applied.
    EXPECT_EQ(hwkit_log_cfg_analysis(kCfg.c_str()), 0);
    EXPECT_EQ(hwkit_log_get_job_printk(), 1);
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "debug shown\n");
    EXPECT_NE(read_file(kDefaultLog).find("[D] debug shown\n"), std::string::npos);
}

TEST(HwkitOnBoard, HardwareCallsReachTheBoard) {
    // On the simulated board each call returns 0; power is switched on before the voltage is set
    // and switched off last.
    EXPECT_EQ(hwkit_i2c_set_poweron(), 0);
    EXPECT_EQ(hwkit_i2c_set_power_volt(12), 0);
    uint8_t temp = 0;
    EXPECT_EQ(hwkit_i2c_read_temp(&temp), 0);
    EXPECT_EQ(hwkit_gpio_write(13, 1), 0);
    EXPECT_EQ(hwkit_i2c_set_powerdown(), 0);
}

}  // namespace
