// Board tools: the boardsim binary called as `reboot` or `flash_unlock` (symlinks in
// the board's tool folder) records the event in the hardware model.
#pragma once

#include <string_view>

namespace boardtools {

// True when name is a board tool; status then holds the tool's exit status.
bool tool_dispatch(std::string_view name, int argc, char** argv, int& status);

}  // namespace boardtools
