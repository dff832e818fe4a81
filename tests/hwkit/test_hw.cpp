/*
 * Checks that hwkit's hardware calls refuse bad input. Out-of-range GPIO pins and levels, bad
 * voltages and a null temperature pointer return -1, and a refused GPIO write is logged. Firmware
 * update returns -1 for a null, empty, overlong, missing, folder or zero-length file. The
 * mac_write flag is read from a fake fw_printenv that FakePrintenv puts first on PATH and whose
 * destructor restores PATH, so each case's object goes away before the next one is made.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "hwkit.h"
#include "test_util.h"

namespace {

using HwCallsTest = LogFixture;

// Out-of-range arguments are refused before anything reaches the hardware.
TEST_F(HwCallsTest, RefusesOutOfRangeArguments) {
    // Each pair has one value hwkit_gpio_write refuses; the log check below looks for the 64/1
    // refusal.
    const std::pair<int, int> gpio[] = {{-1, 0}, {64, 1}, {13, 2}, {13, -1}};
    for (const auto& [pin, level] : gpio) EXPECT_EQ(hwkit_gpio_write(pin, level), -1) << pin << " " << level;
    for (const int volts : {0, 8, 16, -12}) EXPECT_EQ(hwkit_i2c_set_power_volt(volts), -1) << volts;
    EXPECT_EQ(hwkit_i2c_read_temp(nullptr), -1);
    EXPECT_NE(read_file(log_).find("gpio 64 level 1 refused\n"), std::string::npos);
}

TEST_F(HwCallsTest, UpdateRefusesBadFirmwareFiles) {
    write_file(dir_.file("empty.bin"), "");
    // A 300-character name is longer than the 255-byte file name limit of common Linux file
    // systems.
    const std::string tooLong = dir_.path() + "/" + std::string(300, 'f');
    const std::string names[] = {"", tooLong, dir_.file("missing.bin"), dir_.path(), dir_.file("empty.bin")};
    EXPECT_EQ(hwkit_update(nullptr), -1);
    for (const auto& name : names) EXPECT_EQ(hwkit_update(name.c_str()), -1) << name;
}

// Puts a fake fw_printenv first on PATH for the life of the object.
class FakePrintenv {
public:
    FakePrintenv(const TempDir& dir, const std::string& body, bool install = true) {
        const std::string bin = dir.file("bin");
        std::filesystem::create_directories(bin);
        const std::string tool = bin + "/fw_printenv";
        std::filesystem::remove(tool);
        if (install) {
            // The script exits with 3 unless it is called with exactly "-n mac_write", so a case
            // passes only if hwkit asks for that name; the body then supplies the output.
            write_file(tool, "#!/bin/sh\n[ \"$*\" = \"-n mac_write\" ] || exit 3\n" + body + "\n");
            ::chmod(tool.c_str(), 0755);
        }
        const char* path = ::getenv("PATH");
        // An unset PATH is saved as an empty string.
        saved_ = path ? path : "";
        ::setenv("PATH", (bin + ":" + saved_).c_str(), 1);
    }
    ~FakePrintenv() { ::setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

TEST_F(HwCallsTest, MacWriteFollowsTheBootEnvironment) {
    struct Case {
        const char* body;
        bool set;
    };
    const Case cases[] = {
        {"echo 1", true},
        {"printf yes", true},
        {"echo 0", false},
        {"echo ' 0 '", false},
        {"true", false},                  // set but empty
        {"echo 1; exit 1", false},        // the tool failed
        {"echo '## Error: \"mac_write\" not defined' >&2; exit 1", false},
        {"head -c 100000 /dev/zero | tr '\\0' 1", false},  // not a flag value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        FakePrintenv tool(dir_, c.body);
        // A return of 0 means the flag is set.
        EXPECT_EQ(hwkit_getenv_mac_write() == 0, c.set);
    }
    // No script is installed, and PATH then names only the empty bin folder, so the tool cannot be
    // found and the flag reads as not set.
    FakePrintenv none(dir_, "", false);
    ::setenv("PATH", dir_.file("bin").c_str(), 1);  // no fw_printenv anywhere
    EXPECT_NE(hwkit_getenv_mac_write(), 0);
}

}  // namespace
