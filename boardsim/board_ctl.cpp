// Sub-commands of `boardsim ctl`, one table entry each.
#include "board_ctl.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "model.h"

namespace boardctl {
namespace {

struct SubCommand {
    std::string_view name;
    std::string_view usage;
    size_t min_args;  // after the sub-command's name
    size_t max_args;
    int (*run)(const std::string& hwdir, const std::vector<std::string>& args);
};

int ctl_status(const std::string& hwdir, const std::vector<std::string>&) {
    std::string json;
    if (hwmodel::model_status_json(hwdir, json) != 0) {
        std::fprintf(stderr, "boardsim: cannot read the hardware state in %s\n", hwdir.c_str());
        return 1;
    }
    std::fputs(json.c_str(), stdout);
    if (json.empty() || json.back() != '\n') {
        std::fputc('\n', stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

constexpr std::array<SubCommand, 1> SUB_COMMANDS = {{
    {"status", "status            the whole hardware state as JSON", 0, 0, ctl_status},
}};

}  // namespace

void ctl_usage(FILE* out) {
    for (const SubCommand& sub : SUB_COMMANDS) {
        std::fprintf(out, "  boardsim ctl DIR %.*s\n", static_cast<int>(sub.usage.size()), sub.usage.data());
    }
}

int ctl_main(const std::string& dir, const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fprintf(stderr, "boardsim: ctl needs a sub-command\n");
        return 2;
    }
    for (const SubCommand& sub : SUB_COMMANDS) {
        if (args[0] != sub.name) {
            continue;
        }
        const size_t n = args.size() - 1;
        if (n < sub.min_args || n > sub.max_args) {
            std::fprintf(stderr, "boardsim: usage: boardsim ctl DIR %.*s\n", static_cast<int>(sub.usage.size()),
                         sub.usage.data());
            return 2;
        }
        return sub.run(dir + "/hw", std::vector<std::string>(args.begin() + 1, args.end()));
    }
    std::fprintf(stderr, "boardsim: unknown ctl sub-command \"%.40s\"\n", args[0].c_str());
    return 2;
}

}  // namespace boardctl
