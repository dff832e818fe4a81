// veko as a process on a simulated board: command line, single instance, operations,
// signals and the orderly exit, checked against the board model's hardware state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model.h"
#include "owners.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// The log veko writes, which the tests poll for its lines, and the settings file veko reads at
// start and on SIGUSR1.
constexpr const char* kLog = "/tmp/log/veko.log";
constexpr const char* kCfgSys = "/mnt/etc/cfg_sys.txt";

// veko sits next to the test binary. readlink does not end its result with a NUL, so only n bytes
// are used; on failure the result is just "/veko".
std::string veko_path() {
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string dir(self, n > 0 ? static_cast<size_t>(n) : 0);
    return dir.substr(0, dir.rfind('/')) + "/veko";
}

// Counts at least `times` matches, so a caller waiting for the nth reload can pass a running
// count.
bool log_has(const std::string& what, size_t times = 1) {
    return count_of(read_file(kLog), what) >= times;
}

// The hardware state as the board model shows it.
CJsonPtr hw_status() {
    // BOARD_SIM names the board model. The result is null if it is unset, if the model call fails
    // or if the text does not parse.
    std::string text;
    const char* hw = std::getenv("BOARD_SIM");
    if (hw == nullptr || hwmodel::model_status_json(hw, text) != 0) {
        return nullptr;
    }
    return CJsonPtr(cJSON_Parse(text.c_str()));
}

// cJSON lookups on a null node return null, and cJSON_IsNumber(null) is false, so a missing status
// or any missing key along the path yields -1.
double hw_number(const std::vector<const char*>& path) {
    CJsonPtr root = hw_status();
    const cJSON* node = root.get();
    for (const char* name : path) {
        node = cJSON_GetObjectItemCaseSensitive(node, name);
    }
    return cJSON_IsNumber(node) ? node->valuedouble : -1;
}

// One veko process with its standard output collected.
class Veko {
public:
    // The read end is close-on-exec, so the child does not keep it open. dup2 makes the write end
    // the child's stdout, and the copy survives exec. If execv fails, _exit(127) ends the child
    // without running the test binary's exit handlers. The parent closes its write end so that
    // reads reach EOF once veko's stdout closes.
    explicit Veko(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            std::vector<std::string> all{veko_path()};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        out_.reset(fds[0]);
    }
    // A process not yet reaped is killed and waited for, so no veko outlives its test.
    ~Veko() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            wait_exit();
        }
    }
    Veko(const Veko&) = delete;
    Veko& operator=(const Veko&) = delete;

    void signal(int sig) const { kill(pid_, sig); }

    // Exit status (0..255), or -1 when it did not end in time.
    int wait_exit(std::chrono::milliseconds limit = 10s) {
        if (status_ >= 0) {
            return status_;
        }
        bool ended = wait_for([&] {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            return status_ >= 0;
        }, limit);
        return ended ? status_ : -1;
    }

    // Reads until EOF, which blocks until veko closes its stdout, so tests call it after
    // wait_exit. Text is appended, so later calls return everything read so far.
    std::string output() {
        char buf[4096];
        ssize_t n;
        while ((n = read(out_.get(), buf, sizeof(buf))) > 0) {
            text_.append(buf, static_cast<size_t>(n));
        }
        return text_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    UniqueFd out_;
    std::string text_;
};

class VekoProcess : public ::testing::Test {
protected:
    // Runs each veko with default settings and an empty log, so log_has counts only this test's
    // lines.
    void SetUp() override {
        unlink(kCfgSys);
        std::ofstream(kLog, std::ios::trunc).flush();
    }
};

TEST_F(VekoProcess, NoArgumentsPrintsUsageAndLeavesLockFileAlone) {
    struct stat before {};
    // The same inode, size and modification time after the run show that printing usage neither
    // recreated nor wrote the lock file.
    ASSERT_EQ(stat("/tmp/lock_file", &before), 0) << "the board's start-up creates the lock file";
    Veko veko({});
    EXPECT_EQ(veko.wait_exit(), 255);
    EXPECT_EQ(veko.output(),
              "usage: ./veko operation [param]\n"
              "\toperation=1: normal work mode\n\t\t./veko 1 QSPI_NUM CS_NUM\n"
              "\toperation=2: memory check mode\n\t\t./veko 2 QSPI_NUM CS_NUM\n"
              "\toperation=3: 64k dag test mode\n\t\t./veko 3 QSPI_NUM CS_NUM\n"
              "\toperation=4: self check mode\n\t\t./veko 4 QSPI_NUM CS_NUM\n"
              "\toperation=5: reg test mode\n\t\t./veko 5 QSPI_NUM CS_NUM\n");
    struct stat after {};
    ASSERT_EQ(stat("/tmp/lock_file", &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST_F(VekoProcess, SecondInstanceIsRefusedThenSigtermEndsTheFirst) {
    // 12 and 4 select the whole board. The first instance holds the single-instance lock once the
    // channel line appears.
    Veko first({"1", "12", "4"});
    ASSERT_TRUE(wait_for([] { return log_has("config all qspi channel\n"); }));
    Veko second({"1", "12", "4"});
    EXPECT_EQ(second.wait_exit(), 255);
    EXPECT_EQ(second.output(), "veko has already running, please kill it before run again!\n");

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_NE(first.output().find("program exit"), std::string::npos);
    // The orderly exit leaves at least one printk setting in the driver model.
    EXPECT_EQ(hw_number({"driver", "printk", "set"}) >= 1, true);
}

TEST_F(VekoProcess, NormalModeGeometryFromDecimalAndHexArguments) {
    {
        // "0x0c" is read as hex 12, so this is the same whole-board run as "12 4".
        Veko veko({"1", "0x0c", "4"});
        EXPECT_TRUE(wait_for([] { return log_has("config all qspi channel\n"); }));
        veko.signal(SIGINT);
        EXPECT_EQ(veko.wait_exit(), 0);
    }
    {
        Veko veko({"1", "11", "3"});
        EXPECT_TRUE(wait_for([] { return log_has("config one qspi channel, qspi=11, cs=3\n"); }));
        veko.signal(SIGTERM);
        EXPECT_EQ(veko.wait_exit(), 0);
    }
    {
        // qspi 12 with cs 3 is neither the whole board nor one chip. veko logs the overflow and
        // exits 0 by itself.
        Veko veko({"1", "12", "3"});
        EXPECT_EQ(veko.wait_exit(), 0);  // neither the whole board nor one chip
        EXPECT_TRUE(log_has("qspi over flow\n"));
    }
}

TEST_F(VekoProcess, PowerOperation) {
    {
        // Operation 8 with 1 powers on at 12 V; "0x8" with 0 powers down, so the operation number
        // may also be hex.
        Veko veko({"8", "1"});
        EXPECT_EQ(veko.wait_exit(), 0);
        EXPECT_EQ(hw_number({"power", "on"}), 1);
        EXPECT_EQ(hw_number({"power", "volt"}), 12);
        EXPECT_TRUE(log_has("power on\n"));
    }
    {
        Veko veko({"0x8", "0"});
        EXPECT_EQ(veko.wait_exit(), 0);
        EXPECT_EQ(hw_number({"power", "on"}), 0);
        EXPECT_TRUE(log_has("power down\n"));
    }
}

// Factory operations this build does not carry say so and fail: a script must not read a
// test that never ran as passed.
TEST_F(VekoProcess, OperationsNotBuiltExitWithAFailure) {
    for (const char* op : {"2", "3", "4", "5", "7"}) {
        Veko veko({op, "0", "0"});
        EXPECT_EQ(veko.wait_exit(), 1) << "operation " << op;
        EXPECT_TRUE(log_has(std::string("operation ") + op + " is not available in this build\n")) << op;
    }
}

// The build stamp is the time veko was built: at most two minutes before its binary was
// written (a stamp of the configure run is as old as the build tree).
TEST_F(VekoProcess, BuildStampIsTheTimeVekoWasBuilt) {
    Veko veko({"6", "40"});
    ASSERT_EQ(veko.wait_exit(), 0);
    const std::string log = read_file(kLog);
    const size_t at = log.find("AXI: BUILD TIME=");
    ASSERT_NE(at, std::string::npos) << log;
    // "AXI: BUILD TIME=" is 16 characters, and the stamp "YYYYmmdd-HHMMSS" is 15.
    const std::string stamp = log.substr(at + 16, 15);
    tm when{};
    ASSERT_NE(strptime(stamp.c_str(), "%Y%m%d-%H%M%S", &when), nullptr) << stamp;
    // Lets mktime work out whether daylight saving applies, so the stamp is read as plain local
    // time.
    when.tm_isdst = -1;
    const time_t built = mktime(&when);
    struct stat binary {};
    ASSERT_EQ(stat(veko_path().c_str(), &binary), 0);
    // One second of slack allows for the stamp and the file time rounding to different seconds.
    EXPECT_LE(built, binary.st_mtime + 1) << stamp;
    EXPECT_LE(binary.st_mtime - built, 120) << stamp << ": not the time of this build";
}

TEST_F(VekoProcess, FanOperationSetsTheDuty) {
    Veko veko({"6", "40"});
    EXPECT_EQ(veko.wait_exit(), 0);
    EXPECT_EQ(hw_number({"fan", "duty"}), 40);
    EXPECT_EQ(hw_number({"fan", "enabled"}), 1);
}

TEST_F(VekoProcess, SigtermSwitchesTheWatchdogOff) {
    // The settings file turns the watchdog on. The test waits for a first keepalive before
    // checking its timeout of 120.
    write_file(kCfgSys, "enableWdt=1\n");
    Veko veko({"1", "12", "4"});
    ASSERT_TRUE(wait_for([] { return hw_number({"watchdog", "keepalives"}) >= 1; }));
    EXPECT_EQ(hw_number({"watchdog", "enabled"}), 1);
    EXPECT_EQ(hw_number({"watchdog", "timeout"}), 120);
    veko.signal(SIGTERM);
    EXPECT_EQ(veko.wait_exit(), 0);
    EXPECT_NE(veko.output().find("program exit"), std::string::npos);
    EXPECT_EQ(hw_number({"watchdog", "enabled"}), 0);
}

TEST_F(VekoProcess, Sigusr1ReloadsAndAbortsOnlyForTypesOneAndTwo) {
    Veko veko({"1", "12", "4"});
    ASSERT_TRUE(wait_for([] { return log_has("config all qspi channel\n"); }));
    const double abortsBefore = hw_number({"driver", "abort_count"});

    struct Case {
        const char* cfg;
        const char* logLine;
        double abortsAfter;
    };
    // abortsAfter is a running total. Type 0 stops nothing, type 1 stops one chip and type 2 stops
    // one and then re-enables refresh. The last case is refused, so qspi and cs keep 5 and 1 and
    // the type stays 0.
    const Case cases[] = {
        {"abortType=0\nabortQspi=3\nabortCs=2\n", nullptr, 0},
        {"abortType=1\nabortQspi=3\nabortCs=2\n", "abort qspi=3, cs=2 success\n", 1},
        {"abortType=2\nabortQspi=5\nabortCs=1\n", "abort qspi=5, cs=1, then enable refresh success\n", 2},
        // Refused by the settings reader: the switches keep their values, no chip is stopped.
        {"abortType=0\nabortQspi=12\nabortCs=4\n",
         "/mnt/etc/cfg_sys.txt line 2: invalid abortQspi \"12\" (0..11), keeping 5\n", 2},
    };
    // Starts from the reloads already logged at start-up, so each SIGUSR1 is awaited by its own
    // running count.
    size_t reloads = count_of(read_file(kLog), "log cfg analysis success\n");
    for (const Case& c : cases) {
        write_file(kCfgSys, c.cfg);
        veko.signal(SIGUSR1);
        ++reloads;
        ASSERT_TRUE(wait_for([&] { return log_has("log cfg analysis success\n", reloads); })) << c.cfg;
        if (c.logLine != nullptr) {
            EXPECT_TRUE(wait_for([&] { return log_has(c.logLine); })) << c.cfg;
        }
        EXPECT_EQ(hw_number({"driver", "abort_count"}), abortsBefore + c.abortsAfter) << c.cfg;
    }
    CJsonPtr status = hw_status();
    const cJSON* aborts = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(status.get(), "driver"), "aborts");
    ASSERT_GE(cJSON_GetArraySize(aborts), 2);
    const cJSON* last = cJSON_GetArrayItem(aborts, cJSON_GetArraySize(aborts) - 1);
    // The last abort recorded by the model is the type 2 one, on qspi 5 and cs 1.
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(last, "qspi")->valueint, 5);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(last, "cs")->valueint, 1);
    EXPECT_TRUE(log_has("qspi=5, cs=1, dag not finish, return\n"));

    veko.signal(SIGTERM);
    EXPECT_EQ(veko.wait_exit(), 0);
}

}  // namespace
