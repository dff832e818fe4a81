// The boardsim command: creates, boots, enters, stops and controls simulated boards.
// Called as `reboot` or `flash_unlock` it is one of the board's tools.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "board_create.h"
#include "board_ctl.h"
#include "board_tools.h"
#include "sandbox.h"

namespace {

// argc counts argv[0], so at most 255 arguments follow the program name, each up to 4096 bytes.
// Both limits are checked in main before any argument is copied.
constexpr size_t MAX_ARGS = 256;
constexpr size_t MAX_ARG_LEN = 4096;
constexpr int EXIT_USAGE = 2;

// The help comes in two parts, with the text of boardctl::ctl_usage between them.
void usage(FILE* out) {
    std::fputs(
        "usage:\n"
        "  boardsim init DIR [--factory]\n"
        "      create the board DIR (flash, hw, rootfs); on an existing board the flash and\n"
        "      hardware are kept and the rootfs is renewed. --factory also writes the\n"
        "      production line's bad-array files (vmc.txt, vmc_fail.txt, vmc_start.txt)\n"
        "      from the chips and faults of hw/board.json.\n"
        "  boardsim run DIR [--share PATH]... -- CMD [ARGS...]\n"
        "      boot the board and run CMD as its only program; exits with CMD's status\n"
        "  boardsim boot DIR [--share PATH]...\n"
        "      boot the board with its start-up list (rootfs /etc/boardsim/startup) until\n"
        "      `boardsim stop DIR`; `reboot` inside boots it again\n"
        "  boardsim stop DIR\n"
        "  boardsim exec DIR -- CMD [ARGS...]\n"
        "      run CMD inside the booted board\n",
        out);
    boardctl::ctl_usage(out);
    std::fputs(
        "Inside the board BOARD_SIM=/run/boardsim/hw and the board tools come first on PATH.\n"
        "The board has its own root: of the host it sees only /usr, /bin, /sbin, /lib*\n"
        "and /etc (read-only). --share PATH shows a host path read-only at the same path\n"
        "inside the board: the folder of the programs to run there (for boot, the folder\n"
        "of the start-up list's programs). Programs start in /. Needs root.\n",
        out);
}

// Prints the problem and returns EXIT_USAGE, so callers can return the result directly.
int usage_error(const char* what) {
    std::fprintf(stderr, "boardsim: %s (see boardsim --help)\n", what);
    return EXIT_USAGE;
}

// Parses "[--share PATH]... [-- CMD...]" after DIR.
int parse_board_args(const std::vector<std::string>& args, size_t pos, bool want_cmd, sandbox::BoardOptions& opts) {
    // Consumes "--share PATH" pairs until "--" or the end. For run DIR --share /opt/x -- prog a,
    // pos goes 2 -> 4, the "--" at 4 is skipped, and opts.argv becomes {prog, a}.
    while (pos < args.size() && args[pos] != "--") {
        // A trailing --share without its PATH is reported before any other check.
        if (args[pos] == "--share" && pos + 1 >= args.size()) {
            return usage_error("--share needs a PATH");
        }
        if (args[pos] != "--share") {
            // Echoed arguments are cut to 64 characters.
            return usage_error(("unexpected argument \"" + args[pos].substr(0, 64) + "\"").c_str());
        }
        std::string canonical;
        // The count is checked before the path, so at most MAX_SHARES paths are kept. The
        // canonical form returned by sandbox_check_share is stored, not the text given.
        if (opts.shares.size() >= sandbox::MAX_SHARES) {
            return usage_error("too many --share");
        }
        if (sandbox::sandbox_check_share(args[pos + 1], canonical) != 0) {
            return EXIT_USAGE;
        }
        opts.shares.push_back(canonical);
        pos += 2;
    }
    if (pos < args.size()) {
        ++pos;  // "--"
        opts.argv.assign(args.begin() + static_cast<long>(pos), args.end());
    }
    if (want_cmd && opts.argv.empty()) {
        return usage_error("missing -- CMD");
    }
    // Any word after "--" is refused for boot; a bare trailing "--" leaves pos at the end and
    // opts.argv empty, so it passes.
    if (!want_cmd && (pos < args.size() || !opts.argv.empty())) {
        return usage_error("this command takes no CMD");
    }
    return 0;
}

int command(const std::vector<std::string>& args) {
    // With no arguments the help goes to stderr with EXIT_USAGE; an explicit --help or -h sends it
    // to stdout with 0.
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        usage(args.empty() ? stderr : stdout);
        return args.empty() ? EXIT_USAGE : 0;
    }
    const std::string& cmd = args[0];
    // Every command needs DIR as its second word, so this check covers all of them, unknown
    // commands included.
    if (args.size() < 2 || args[1].empty()) {
        return usage_error("missing board folder DIR");
    }
    sandbox::BoardOptions opts;
    opts.dir = args[1];
    if (cmd == "init") {
        if (args.size() > 3 || (args.size() == 3 && args[2] != "--factory")) {
            return usage_error("usage: boardsim init DIR [--factory]");
        }
        // init is refused while sandbox_board_pid reports a positive pid.
        if (sandbox::sandbox_board_pid(opts.dir) > 0) {
            std::fprintf(stderr, "boardsim: board %s is running; stop it before init\n", opts.dir.c_str());
            return 1;
        }
        if (boardcreate::board_create(opts.dir, BOARDSIM_ROOTFS_TEMPLATE) != 0) {
            return 1;
        }
        // The factory image is written only when --factory was given and board_create succeeded;
        // its failure gives 1.
        return args.size() == 3 && boardcreate::board_factory_image(opts.dir) != 0 ? 1 : 0;
    }
    if (cmd == "ctl") {
        // init, ctl and stop are handled before the root check below; ctl gets every word after
        // DIR.
        return boardctl::ctl_main(opts.dir, std::vector<std::string>(args.begin() + 2, args.end()));
    }
    if (cmd == "stop") {
        return args.size() == 2 ? (sandbox::sandbox_stop(opts.dir) == 0 ? 0 : 1) : usage_error("usage: boardsim stop DIR");
    }
    const bool wants_cmd = cmd == "run" || cmd == "exec";
    if (cmd != "boot" && !wants_cmd) {
        return usage_error(("unknown command \"" + cmd.substr(0, 32) + "\"").c_str());
    }
    // The root check comes before argument parsing, so a non-root caller gets EXIT_NOT_STARTED
    // even for malformed arguments.
    if (geteuid() != 0) {
        std::fprintf(stderr, "boardsim: %s needs root (namespaces, mounts and the veth pair)\n", cmd.c_str());
        return sandbox::EXIT_NOT_STARTED;
    }
    if (const int rc = parse_board_args(args, 2, wants_cmd, opts); rc != 0) {
        return rc;
    }
    if (cmd == "exec") {
        // --share is parsed for all three commands but refused here for exec.
        if (!opts.shares.empty()) {
            return usage_error("exec takes no --share");
        }
        return sandbox::sandbox_exec(opts.dir, opts.argv);
    }
    return cmd == "run" ? sandbox::sandbox_run(opts) : sandbox::sandbox_boot(opts);
}

}  // namespace

int main(int argc, char** argv) {
    // The name the binary was called by, without its folder: /usr/local/bin/reboot gives "reboot".
    // Board tools are dispatched before any limit or command parsing, so a tool sees its argv
    // untouched.
    const char* self = argc > 0 && argv[0] != nullptr ? argv[0] : "boardsim";
    const char* slash = std::strrchr(self, '/');
    const std::string_view name = slash != nullptr ? slash + 1 : self;
    int status = 0;
    if (boardtools::tool_dispatch(name, argc, argv, status)) {
        return status;
    }
    if (static_cast<size_t>(argc) > MAX_ARGS) {
        return usage_error("too many arguments");
    }
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strlen(argv[i]) > MAX_ARG_LEN) {
            return usage_error("argument too long");
        }
        args.emplace_back(argv[i]);
    }
    return command(args);
}
