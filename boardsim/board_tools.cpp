// reboot: records the event and asks the board's init to reboot (under `boardsim boot`
// the board boots again, under `boardsim run` the run ends). flash_unlock: records the
// event; the simulated flash has no lock.
#include "board_tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_init.h"
#include "model.h"
#include "owners.h"

namespace boardtools {
namespace {

constexpr int REBOOT_WAIT_S = 10;

// The hardware folder of the board this tool runs on, or nullptr off a board.
const char* board_hw() {
    const char* hw = std::getenv("BOARD_SIM");
    return hw != nullptr && hw[0] != '\0' ? hw : nullptr;
}

int record(const char* tool, const char* event) {
    const char* hw = board_hw();
    if (hw == nullptr) {
        std::fprintf(stderr, "%s: not on a simulated board (BOARD_SIM unset)\n", tool);
        return -1;
    }
    if (hwmodel::model_record_event(hw, event) != 0) {
        std::fprintf(stderr, "%s: cannot record the event in %s\n", tool, hw);
        return -1;
    }
    return 0;
}

// Process 1 must be the board's init: never signal a host's init.
bool init_is_board() {
    UniqueFd fd(open("/proc/1/comm", O_RDONLY | O_CLOEXEC));
    std::array<char, 32> comm{};
    if (!fd || read(fd.get(), comm.data(), comm.size() - 1) <= 0) {
        return false;
    }
    comm[std::strcspn(comm.data(), "\n")] = '\0';
    return std::strcmp(comm.data(), boardinit::INIT_NAME) == 0;
}

int tool_reboot() {
    if (!init_is_board()) {
        std::fprintf(stderr, "reboot: process 1 is not a board's init\n");
        return 1;
    }
    if (record("reboot", "reboot") != 0) {
        return 1;
    }
    if (kill(1, boardinit::REBOOT_SIGNAL) != 0) {
        std::fprintf(stderr, "reboot: cannot signal the board's init: %s\n", std::strerror(errno));
        return 1;
    }
    // Like the real tool, this does not come back: init ends every process of the board.
    sleep(REBOOT_WAIT_S);
    std::fprintf(stderr, "reboot: the board did not reboot\n");
    return 1;
}

int tool_flash_unlock() { return record("flash_unlock", "flash_unlock") == 0 ? 0 : 1; }

}  // namespace

bool tool_dispatch(std::string_view name, int argc, char** argv, int& status) {
    (void)argc;
    (void)argv;
    if (name == "reboot") {
        status = tool_reboot();
        return true;
    }
    if (name == "flash_unlock") {
        status = tool_flash_unlock();
        return true;
    }
    return false;
}

}  // namespace boardtools
