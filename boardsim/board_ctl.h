// `boardsim ctl DIR SUB [ARGS...]`: the hardware's backend face from the host.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace boardctl {

// Runs the sub-command args[0] on the board in dir; returns the exit status.
int ctl_main(const std::string& dir, const std::vector<std::string>& args);

// One line per sub-command for the usage text.
void ctl_usage(FILE* out);

}  // namespace boardctl
