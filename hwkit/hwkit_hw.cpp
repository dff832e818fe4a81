// Hardware calls: temperature, hashboard power, GPIO, the boot-environment mac_write mark and
// firmware update. The hardware itself is reached through the device seam.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "devseam.h"
#include "hwkit.h"
#include "owners.h"
#include "hwkit_kv.h"

extern char** environ;

namespace {

constexpr int kGpioPins = 64;
constexpr int kMinVolts = 9;  // the hashboards run from a 12 V supply
constexpr int kMaxVolts = 15;
constexpr size_t kFirmwareNameLen = 256;
constexpr size_t kEnvValueLen = 64;  // bytes of fw_printenv output looked at
constexpr int kEnvToolTimeoutMs = 5000;
constexpr int kRebootGpio = 9;

// Library-internal lines never go to a console (webgate's standard streams are the web server's).
constexpr int kChannel = HWKIT_LOG_CHANNEL_CGI;

class SpawnActions {
public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

int seam_result(int ret, const char* what) {
    if (ret == 0) return 0;
    hwkit_log_print(HWKIT_LOG_ERROR, 0, kChannel, "hwkit: %s failed\n", what);
    return -1;
}

// Reads up to out.size() - 1 bytes of the child's output, waiting at most the tool time-out
// for each piece. True when the output ended (end of file) within these bounds.
bool read_tool_output(int fd, std::array<char, kEnvValueLen>& out) {
    size_t len = 0;
    bool ended = false;
    while (len < out.size() - 1) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kEnvToolTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::read(fd, out.data() + len, out.size() - 1 - len);
        if (n < 0 && errno == EINTR) continue;
        ended = n == 0;
        if (n <= 0) break;
        len += static_cast<size_t>(n);
    }
    out[len] = '\0';
    return ended;
}

constexpr int kStatusUnknown = -2;  // SIGCHLD ignored: the child was reaped by the kernel

// Exit status of the child; -1 when it failed, kStatusUnknown when it cannot be known.
int reap(pid_t pid, bool stop) {
    if (stop) ::kill(pid, SIGKILL);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno == ECHILD) return kStatusUnknown;
    if (r != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs "fw_printenv -n mac_write" without a shell; its output (bounded) into out. -1 on failure.
int run_printenv(std::array<char, kEnvValueLen>& out) {
    std::array<int, 2> pipeFds{-1, -1};
    if (::pipe2(pipeFds.data(), O_CLOEXEC) != 0) return -1;
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);

    SpawnActions actions;
    if (!actions.ok() ||
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
        ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO) != 0 ||
        ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0) {
        return -1;
    }
    std::array<char, 16> tool{"fw_printenv"};
    std::array<char, 4> flag{"-n"};
    std::array<char, 16> name{"mac_write"};
    std::array<char*, 4> argv{tool.data(), flag.data(), name.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, tool.data(), actions.get(), nullptr, argv.data(), environ) != 0) return -1;
    writeEnd.reset();

    // A tool that hangs or writes more than a flag value is stopped and counts as failed.
    const bool ended = read_tool_output(readEnd.get(), out);
    readEnd.reset();
    const int status = reap(pid, !ended);
    return ended && (status == 0 || status == kStatusUnknown) ? 0 : -1;
}

}  // namespace

extern "C" int hwkit_i2c_read_temp(uint8_t* temp) {
    if (temp == nullptr) return -1;
    return seam_temp_read(temp) == 0 ? 0 : -1;
}

extern "C" int hwkit_i2c_set_poweron(void) {
    return seam_result(seam_power_set(1), "hashboard power on");
}

extern "C" int hwkit_i2c_set_powerdown(void) {
    return seam_result(seam_power_set(0), "hashboard power down");
}

extern "C" int hwkit_i2c_set_power_volt(int volts) {
    if (volts < kMinVolts || volts > kMaxVolts) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, kChannel, "hwkit: supply voltage %d refused (%d..%d)\n",
                        volts, kMinVolts, kMaxVolts);
        return -1;
    }
    return seam_result(seam_power_volt(volts), "hashboard supply voltage");
}

extern "C" int hwkit_gpio_write(int pin, int level) {
    if (pin < 0 || pin >= kGpioPins || (level != 0 && level != 1)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, kChannel, "hwkit: gpio %d level %d refused\n", pin, level);
        return -1;
    }
    return seam_result(seam_gpio_write(pin, level), "gpio write");
}

extern "C" int hwkit_getenv_mac_write(void) {
    std::array<char, kEnvValueLen> out{};
    if (run_printenv(out) != 0) return -1;
    const std::string_view value = hwkit::kv_trim(out.data());
    return !value.empty() && value != "0" ? 0 : 1;
}

extern "C" int hwkit_update(const char* file) {
    const size_t len = file == nullptr ? 0 : ::strnlen(file, kFirmwareNameLen);
    if (len == 0 || len >= kFirmwareNameLen) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, kChannel, "hwkit: firmware file name empty or too long\n");
        return -1;
    }
    struct stat st {};
    if (::stat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, kChannel,
                        "hwkit: firmware %s is not a non-empty regular file\n", file);
        return -1;
    }
    return seam_result(seam_firmware_write(file), "firmware write");
}

extern "C" int hwkit_board_reboot(void) {
    const int flash = std::system("head -n 1 /dev/mtd0");
    static_cast<void>(flash);  // part of the sequence; its output and status do not matter
    hwkit_gpio_write(kRebootGpio, 0);
    return std::system("reboot") == 0 ? 0 : -1;
}
