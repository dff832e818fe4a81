// The logic generates the dataset so slowly that the first pass of a full transfer (10000
// items) is not finished after twelve polls (about a minute): veko logs it and reboots the
// board.
//   dag_slow_logic            run on a board whose description sets a slow "dag_rate"
//   dag_slow_logic check DIR  afterwards on the host: the board folder
#include <cstdio>
#include <cstring>
#include <string>

#include "pool_helpers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kRebootLine = "dag not finished after 12 polls, reboot the board";
constexpr const char* kProgressLine = "DAG process: %";

int run_on_board() {
    write_file("/mnt/etc/cfg_log.txt", "level=3\nfile=/mnt/log/veko.log\nmax_size=67108864\n");
    std::string vmc;
    for (int qspi = 0; qspi < 12; ++qspi)
        for (int cs = 0; cs < 4; ++cs) vmc += std::to_string(qspi) + "," + std::to_string(cs) + ",\n";
    write_file("/mnt/vmc.txt", vmc);
    write_file("/mnt/etc/cfg_sys.txt", "");
    pooltest::TestPool pool({"--epoch", "1", "--push-interval", "0"});
    if (!pool.ok()) {
        std::printf("FAIL: the test pool did not start\n");
        return 1;
    }
    write_file("/mnt/etc/page_pools_params.json",
               "{\"code\":200,\"data\":{\"poolurl\":\"stratum+tcp://127.0.0.1:" + std::to_string(pool.port()) +
                   "\",\"username\":\"0xabc.rig7\",\"password\":\"x\"}}");
    VekoProcess veko;
    // Twelve polls are a minute; the reboot ends this program with the board.
    wait_for([] { return false; }, 150s);
    std::printf("no reboot\n");
    return 1;
}

// The pass was watched for eleven polls, then the reboot was logged.
int check(const std::string& dir) {
    const std::string log = read_file(dir + "/flash/log/veko.log");
    const size_t reboot = log.find(kRebootLine);
    int status = 0;
    if (reboot == std::string::npos) {
        std::printf("FAIL: no '%s' in the log\n", kRebootLine);
        status = 1;
    } else if (const size_t polls = count_of(log.substr(0, reboot), kProgressLine); polls != 11) {
        std::printf("FAIL: %zu progress polls before the reboot, expected 11\n", polls);
        status = 1;
    }
    if (log.find("finish transfer dag") != std::string::npos) {
        std::printf("FAIL: the logic finished: the board's DAG rate is not slow enough for this test\n");
        status = 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "check") == 0) return check(argv[2]);
    return run_on_board();
}
