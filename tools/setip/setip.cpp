// setip: the PC set-IP tool. Finds boards by their UDP broadcasts (port 6687) and gives
// a board static settings over TCP port 6688.
//
//   setip listen [--count N] [--timeout S]
//       prints every board broadcast: a line "broadcast from ADDR at MS ms" (time since
//       start), then the message as received.
//   setip send [--timeout S] (--not-configure | --silent | --json TEXT |
//              [--ip A] [--netmask M] [--gateway G] [--dns1 D] [--dns2 D])
//       waits for a broadcast whose "setip" is "yes", connects to that board, sends
//       "not configure ip", nothing (--silent) or the settings object, and prints
//       "answer: TEXT" and "closed by the board after MS ms" when the board ends the
//       connection (both within the time-out).
// Exit status 0 when the broadcasts (listen) or the answer (send) arrived, 1 otherwise,
// 2 for a usage error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "owners.h"

namespace {

constexpr uint16_t BROADCAST_PORT = 6687;
constexpr uint16_t TOOL_PORT = 6688;
constexpr size_t DATAGRAM_MAX = 2048;

using Clock = std::chrono::steady_clock;

int usage() {
    std::fputs(
        "usage: setip listen [--count N] [--timeout S]\n"
        "       setip send [--timeout S] (--not-configure | --silent | --json TEXT |\n"
        "                  [--ip A] [--netmask M] [--gateway G] [--dns1 D] [--dns2 D])\n",
        stderr);
    return 2;
}

struct Options {
    std::string mode;
    long count = 1;
    long timeout_s = 30;
    bool not_configure = false;
    bool silent = false;
    std::string json;
    std::vector<std::pair<std::string, std::string>> fields;  // settings, in order
};

bool parse_number(const char* text, long max, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && out >= 0 && out <= max;
}

bool parse_options(int argc, char** argv, Options& opts) {
    if (argc < 2) {
        return false;
    }
    opts.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--not-configure") {
            opts.not_configure = true;
        } else if (arg == "--silent") {
            opts.silent = true;
        } else if (!has_value) {
            return false;
        } else if (arg == "--count") {
            if (!parse_number(argv[++i], 1000, opts.count)) return false;
        } else if (arg == "--timeout") {
            if (!parse_number(argv[++i], 3600, opts.timeout_s)) return false;
        } else if (arg == "--json") {
            opts.json = argv[++i];
        } else if (arg == "--ip" || arg == "--netmask" || arg == "--gateway" || arg == "--dns1" || arg == "--dns2") {
            opts.fields.emplace_back(arg.substr(2), argv[++i]);
        } else {
            return false;
        }
    }
    return opts.mode == "listen" || opts.mode == "send";
}

UniqueFd broadcast_listener() {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(BROADCAST_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        std::perror("setip: UDP port 6687");
        return UniqueFd();
    }
    return fd;
}

// One datagram within the time left; false on time-out.
bool receive(int fd, Clock::time_point end, std::string& text, sockaddr_in& from) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd pfd{fd, POLLIN, 0};
    if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) {
        return false;
    }
    std::array<char, DATAGRAM_MAX> buf{};
    socklen_t len = sizeof(from);
    const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        return false;
    }
    text.assign(buf.data(), static_cast<size_t>(n));
    return true;
}

int run_listen(const Options& opts) {
    UniqueFd fd = broadcast_listener();
    if (!fd) {
        return 1;
    }
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(opts.timeout_s);
    long got = 0;
    std::string text;
    sockaddr_in from{};
    while (got < opts.count && receive(fd.get(), end, text, from)) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        std::printf("broadcast from %s at %lld ms\n%s\n", inet_ntoa(from.sin_addr), static_cast<long long>(ms),
                    text.c_str());
        std::fflush(stdout);
        ++got;
    }
    return got == opts.count ? 0 : 1;
}

// The message for the board: "not configure ip", the given JSON, or a settings object.
std::string tool_message(const Options& opts) {
    if (opts.not_configure) {
        return "not configure ip";
    }
    if (!opts.json.empty()) {
        return opts.json;
    }
    CJsonPtr root(cJSON_CreateObject());
    cJSON* data = cJSON_AddObjectToObject(root.get(), "data");
    for (const auto& [name, value] : opts.fields) {
        cJSON_AddStringToObject(data, name.c_str(), value.c_str());
    }
    CJsonText text(cJSON_PrintUnformatted(root.get()));
    return text ? text.get() : "";
}

// The board address of a broadcast whose "setip" is "yes", or "".
std::string board_waiting(const std::string& text) {
    CJsonPtr root(cJSON_Parse(text.c_str()));
    const cJSON* setip = cJSON_GetObjectItemCaseSensitive(root.get(), "setip");
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
    const cJSON* ip = cJSON_GetObjectItemCaseSensitive(data, "ip");
    if (!cJSON_IsString(setip) || std::strcmp(setip->valuestring, "yes") != 0 || !cJSON_IsString(ip)) {
        return "";
    }
    return ip->valuestring;
}

int run_send(const Options& opts) {
    UniqueFd listener = broadcast_listener();
    if (!listener) {
        return 1;
    }
    const auto end = Clock::now() + std::chrono::seconds(opts.timeout_s);
    std::string text;
    std::string board;
    sockaddr_in from{};
    while (board.empty()) {
        if (!receive(listener.get(), end, text, from)) {
            std::fprintf(stderr, "setip: no board waiting for settings\n");
            return 1;
        }
        board = board_waiting(text);
    }
    std::printf("board %s waits for settings\n", board.c_str());
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(TOOL_PORT);
    if (!fd || inet_pton(AF_INET, board.c_str(), &addr.sin_addr) != 1 ||
        connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        std::perror("setip: connect to the board");
        return 1;
    }
    const auto connected = Clock::now();
    const std::string message = opts.silent ? "" : tool_message(opts);
    if (write(fd.get(), message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
        std::perror("setip: send");
        return 1;
    }
    // The answer, then the end of the connection, until the time-out.
    std::string answer;
    bool closed = false;
    pollfd pfd{fd.get(), POLLIN, 0};
    std::array<char, 64> buf{};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        const ssize_t n = read(fd.get(), buf.data(), buf.size());
        if (n <= 0) {
            closed = true;
            break;
        }
        answer.append(buf.data(), static_cast<size_t>(n));
    }
    std::printf("answer: %s\n", answer.c_str());
    if (closed) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connected).count();
        std::printf("closed by the board after %lld ms\n", static_cast<long long>(ms));
    }
    return answer.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opts;
    if (!parse_options(argc, argv, opts)) {
        return usage();
    }
    return opts.mode == "listen" ? run_listen(opts) : run_send(opts);
}
