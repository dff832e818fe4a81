// lunet on simulated boards with real peers on the LAN: the DHCP server, the set-IP tool
// and the button. Every test boots its own board (one ctest entry per test).
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "board_session.h"
#include "owners.h"

namespace {

using namespace std::chrono_literals;
using boardtest::BoardSession;

constexpr const char* STATIC_OK =
    R"({"code":200,"data":{"ip":"192.168.1.60","mac":"x","netmask":"255.255.255.0","gateway":"192.168.1.1",)"
    R"("dns1":"192.168.1.7","dns2":"192.168.1.8","netmode":"static"}})";

std::string test_name() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "_" + info->name();
}

// A board that is up, optionally with its DHCP server and the MAC-written mark.
struct Board {
    BoardSession board{test_name()};
    explicit Board(bool dhcp = true, bool mac_written = true) {
        EXPECT_TRUE(board.boot());
        if (dhcp) {
            EXPECT_EQ(board.ctl({"dhcp", "on"}).status, 0);
        }
        if (mac_written) {
            EXPECT_TRUE(board.set_mac_written());
        }
    }
};

// The address came from the LAN's DHCP server (range 100..150).
bool leased(const std::string& ip) {
    if (ip.rfind("192.168.1.", 0) != 0) {
        return false;
    }
    const int host = std::atoi(ip.c_str() + 10);
    return host >= 100 && host <= 150;
}

std::string data_member(const std::string& file, const char* name) {
    CJsonPtr root(cJSON_Parse(file.c_str()));
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root.get(), "data"), name);
    return cJSON_IsString(item) ? item->valuestring : "<missing>";
}

// Member names of a JSON object in their order.
std::vector<std::string> member_names(const cJSON* obj) {
    std::vector<std::string> names;
    for (const cJSON* item = obj != nullptr ? obj->child : nullptr; item != nullptr; item = item->next) {
        names.emplace_back(item->string);
    }
    return names;
}

// Presses the button for ms (with a contact bounce after `bounce` ms) and returns the
// length lunet measured for the release.
long press(BoardSession& b, long ms, long bounce = -1) {
    const size_t before = count_of(b.log(), "keypad: key_ip s: ");
    std::vector<std::string> args = {"button", std::to_string(ms)};
    if (bounce >= 0) {
        args.insert(args.end(), {"--bounce", std::to_string(bounce)});
    }
    EXPECT_EQ(b.ctl(args).status, 0);
    EXPECT_TRUE(b.wait_log("keypad: key_ip s: ", 5s, before + (bounce >= 0 ? 2 : 1)));
    const std::string log = b.log();
    const size_t pos = log.rfind("keypad: key_ip s: ");
    return pos == std::string::npos ? -1 : std::lround(std::atof(log.c_str() + pos + 18) * 1000.0);
}

constexpr const char* EXCHANGE_END = "keypad: setIP process socket not accept";

// Waits until every action started after log offset `from` has ended: each measured press
// that was not a bounce starts one action, and each action logs one of these lines at its
// end. Counting matters: a press whose bounce arrived late starts two actions.
bool wait_action_end(BoardSession& b, size_t from) {
    constexpr std::array<const char*, 6> ENDS = {EXCHANGE_END,
                                                 "keypad: setIp exit finally",
                                                 "keypad: kill veko by lunet",
                                                 "keypad: switch default dhcp failed",
                                                 "keypad: set default dhcp failed",
                                                 "keypad: switch static ip failed"};
    return wait_for(
        [&] {
            const std::string log = b.log();
            const std::string tail = log.size() > from ? log.substr(from) : "";
            const size_t started = count_of(tail, "keypad: key_ip s: ") - count_of(tail, "keypad: keypad time < 10ms");
            size_t ended = 0;
            for (const char* end : ENDS) {
                ended += count_of(tail, end);
            }
            return ended >= started;
        },
        60s);
}

// Presses until lunet measures ms, or up to slack ms more: on a busy machine an edge can
// arrive some milliseconds late. Every action a press started is waited for. Returns the
// last measured length.
long press_exact(BoardSession& b, long ms, long slack = 0) {
    // lunet's edge times are whole milliseconds of the moment it reads each edge, so an exact
    // length is a matter of luck on a shared machine: enough attempts that luck is not needed.
    constexpr int ATTEMPTS = 12;
    long measured = -1;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        const size_t from = b.log().size();
        measured = press(b, ms);
        const bool hit = measured >= ms && measured <= ms + slack;
        if (measured <= 10) {
            if (hit) {
                return measured;
            }
            press(b, 0);  // the press is still open: this release ends it
        }
        EXPECT_TRUE(wait_action_end(b, from)) << b.log().substr(from);
        if (hit) {
            break;
        }
    }
    return measured;
}

// Long presses are not repeated until they are measured exactly (15 and 30 s each): a
// busy machine can deliver an edge some milliseconds late. The action is checked
// against the length lunet measured, which must be close to the press.
constexpr long LONG_PRESS_TOLERANCE_MS = 100;

// A press of ms with a contact bounce after bounce ms: the bounce's release is taken as a
// bounce and the press is measured from its first edge. Repeated (after every action it
// started has ended) while the bounce's release reached lunet too late to count as one.
// Returns the length measured at the release.
long bounce_press(BoardSession& b, long ms, long bounce) {
    long measured = -1;
    for (int attempt = 0; attempt < 6; ++attempt) {
        const size_t from = b.log().size();
        measured = press(b, ms, bounce);
        const std::string tail = b.log().substr(from);
        const bool absorbed = count_of(tail, "keypad: key_ip s: ") == 2 &&
                              count_of(tail, "keypad: keypad time < 10ms") == 1;
        EXPECT_TRUE(wait_action_end(b, from)) << b.log().substr(from);
        if (absorbed && std::labs(measured - ms) <= LONG_PRESS_TOLERANCE_MS) {
            break;
        }
    }
    return measured;
}

// ---- the board's LAN and button from the host ----

TEST(BoardLan, ControlCommands) {
    Board b(false, false);
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    for (const Case& c : std::vector<Case>{{{"button", "100"}, 1},  // nobody listens yet
                                           {{"button"}, 2},
                                           {{"button", "x"}, 2},
                                           {{"button", "100", "--bounce"}, 2},
                                           {{"button", "100", "--bounce", "200"}, 2},
                                           {{"dhcp", "maybe"}, 2},
                                           {{"dhcp", "off", "--no-dns"}, 2},
                                           {{"dhcp", "on", "--dns"}, 2},
                                           {{"link", "sideways"}, 2},
                                           {{"lan", "true"}, 2},
                                           {{"lan", "--", "true"}, 0},
                                           {{"lan", "--", "sh", "-c", "exit 7"}, 7}}) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
        EXPECT_EQ(b.board.ctl(c.args).status, c.status);
    }
    // The LAN host is 192.168.1.1 and sees only its own processes.
    EXPECT_NE(b.board.lan({"ip", "-4", "addr"}).out.find("192.168.1.1/24"), std::string::npos);
    auto servers = [&] { return count_of(b.board.lan({"ps", "-e", "-o", "args"}).out, "busybox udhcpd "); };
    ASSERT_EQ(b.board.ctl({"dhcp", "on"}).status, 0);
    ASSERT_EQ(b.board.ctl({"dhcp", "on"}).status, 0);
    EXPECT_EQ(servers(), 1u);
    ASSERT_EQ(b.board.ctl({"dhcp", "off"}).status, 0);
    EXPECT_EQ(servers(), 0u);
    // The link of eth0 follows the LAN side.
    ASSERT_EQ(b.board.ctl({"link", "down"}).status, 0);
    EXPECT_NE(b.board.exec({"ip", "link", "show", "eth0"}).out.find("NO-CARRIER"), std::string::npos);
    ASSERT_EQ(b.board.ctl({"link", "up"}).status, 0);
    EXPECT_TRUE(wait_for(
        [&] { return b.board.exec({"ip", "link", "show", "eth0"}).out.find("NO-CARRIER") == std::string::npos; }, 5s));
}

// ---- boot ----

TEST(LunetBoot, NoFileTakesDhcpLeaseAndWritesFile) {
    Board b;
    b.board.start_lunet();
    ASSERT_TRUE(b.board.wait_log("keypad: lunet_netlink_init success", 30s)) << b.board.log();
    EXPECT_TRUE(leased(b.board.board_ip())) << b.board.board_ip();
    const std::string file = b.board.network_file();
    EXPECT_EQ(data_member(file, "netmode"), "dhcp");
    EXPECT_EQ(data_member(file, "ip"), b.board.board_ip());
    EXPECT_EQ(data_member(file, "gateway"), "192.168.1.1");
    EXPECT_EQ(b.board.exec({"cat", "/etc/resolv.conf"}).out, "nameserver 192.168.1.1\nnameserver 192.168.1.2\n");
    // The file members in their order, "code" first.
    CJsonPtr root(cJSON_Parse(file.c_str()));
    EXPECT_EQ(member_names(root.get()), (std::vector<std::string>{"code", "data"}));
    EXPECT_EQ(member_names(cJSON_GetObjectItemCaseSensitive(root.get(), "data")),
              (std::vector<std::string>{"ip", "mac", "netmask", "gateway", "dns1", "dns2", "netmode"}));
}

TEST(LunetBoot, StaticFileAppliedOrRefusedToDhcp) {
    struct Case {
        const char* name;
        std::string file;
        const char* refusal;  // log line, nullptr when the file is applied
    };
    const std::string web = R"({"data":{"ip":"192.168.1.61","netmask":"255.255.255.0","gateway":"192.168.1.1",)"
                            R"("dns1":"192.168.1.7","dns2":"","netmode":"static"}})";
    auto with = [](const std::string& from, const std::string& to) {
        std::string text = STATIC_OK;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::vector<Case> cases = {
        {"static", STATIC_OK, nullptr},
        {"web file, empty dns2", web, nullptr},
        {"gateway eth0", with("\"gateway\":\"192.168.1.1\"", "\"gateway\":\"eth0\""),
         "keypad: cjs_gateway context is null"},
        {"dns1 loopback", with("\"dns1\":\"192.168.1.7\"", "\"dns1\":\"127.0.0.1\""),
         "keypad: setIP dns1 can not be null or 127"},
        {"ip with shell text", with("\"ip\":\"192.168.1.60\"", "\"ip\":\"192.168.1.60;reboot\""),
         "keypad: cjs_IP context is null or 254"},
        {"netmask no address", with("\"netmask\":\"255.255.255.0\"", "\"netmask\":\"$(reboot)\""),
         "keypad: cjs_netmask context is null"},
        {"no dns2", with(",\"dns2\":\"192.168.1.8\"", ""), "keypad: parse board network cjs_dns2 is null"},
    };
    Board b;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        b.board.write_network_file(c.file);
        b.board.start_lunet();
        ASSERT_TRUE(b.board.wait_log("keypad: lunet_netlink_init success", 30s)) << b.board.log();
        const std::string log = b.board.log();
        const std::string file = b.board.network_file();
        if (c.refusal == nullptr) {
            EXPECT_NE(log.find("keypad: parse page_network_file success"), std::string::npos) << log;
            EXPECT_EQ(b.board.board_ip(), data_member(c.file, "ip"));
            EXPECT_NE(b.board.exec({"ip", "route"}).out.find("default via 192.168.1.1"), std::string::npos);
            EXPECT_EQ(b.board.exec({"cat", "/etc/resolv.conf"}).out,
                      "nameserver 192.168.1.7\nnameserver " + data_member(c.file, "dns2") + "\n");
            EXPECT_EQ(data_member(file, "netmode"), "static");
            EXPECT_EQ(data_member(file, "netmask"), "255.255.255.0");
        } else {
            EXPECT_NE(log.find(c.refusal), std::string::npos) << log;
            EXPECT_NE(log.find("keypad: parse static ip failed, switch to dhcp mode"), std::string::npos);
            EXPECT_TRUE(leased(b.board.board_ip())) << b.board.board_ip();
            EXPECT_EQ(data_member(file, "netmode"), "dhcp");
        }
    }
    EXPECT_NE(b.board.status().find("\"reboot\":\t0"), std::string::npos);
}

TEST(LunetBoot, UnusableFileGoesStraightToDefault) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"broken JSON", R"({"data":{"netmode":"static",)"},
        {"no data", R"({"code":200,"netmode":"dhcp"})"},
        {"no netmode", R"({"data":{"ip":"192.168.1.60"}})"},
    };
    Board b;
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        b.board.write_network_file(text);
        b.board.start_lunet();
        ASSERT_TRUE(b.board.wait_log("keypad: lunet_netlink_init success", 30s)) << b.board.log();
        const std::string log = b.board.log();
        EXPECT_NE(log.find("the file context is wrong"), std::string::npos) << log;
        EXPECT_EQ(log.find("try open dhcp process"), std::string::npos);
        EXPECT_EQ(b.board.board_ip(), "192.168.1.254");
        EXPECT_EQ(data_member(b.board.network_file(), "netmode"), "default");
    }
}

// The DHCP client goes to the background after a lease without name servers without
// printing the line lunet looks for, and keeps its output open: the lease is taken anyway.
TEST(LunetBoot, LeaseWithoutNameServerIsTaken) {
    Board b(false);
    ASSERT_EQ(b.board.ctl({"dhcp", "on", "--no-dns"}).status, 0);
    b.board.start_lunet();
    ASSERT_TRUE(b.board.wait_log("keypad: lunet_netlink_init success", 30s)) << b.board.log();
    const std::string log = b.board.log();
    EXPECT_EQ(count_of(log, "keypad: try open dhcp process"), 1u) << log;
    EXPECT_NE(log.find("the lease names no dns server"), std::string::npos);
    EXPECT_TRUE(leased(b.board.board_ip())) << b.board.board_ip();
    EXPECT_EQ(b.board.exec({"cat", "/etc/resolv.conf"}).out, "");
    EXPECT_EQ(data_member(b.board.network_file(), "netmode"), "dhcp");
    EXPECT_EQ(data_member(b.board.network_file(), "ip"), b.board.board_ip());
    EXPECT_EQ(b.board.exec({"busybox", "pidof", "udhcpc"}).status, 0);  // the client renews the lease
}

TEST(LunetBoot, SilentDhcpServerEndsOnDefaultAddress) {
    Board b(false);
    b.board.start_lunet();
    ASSERT_TRUE(b.board.wait_log("keypad: lunet_netlink_init success", 90s)) << b.board.log();
    const std::string log = b.board.log();
    EXPECT_EQ(count_of(log, "keypad: ######### open udhcpc failed, 3 times"), 1u) << log;
    EXPECT_EQ(count_of(log, "keypad: try open dhcp process"), 3u);
    EXPECT_NE(log.find("ready to switch default ip"), std::string::npos);
    EXPECT_EQ(b.board.board_ip(), "192.168.1.254");
    EXPECT_NE(b.board.network_file().find("default"), std::string::npos);
    EXPECT_NE(b.board.exec({"ip", "route"}).out.find("default via 192.168.1.254"), std::string::npos);
}

TEST(LunetBoot, LinkDownTenChecksThenDefaultAddress) {
    Board b;
    b.board.write_network_file(STATIC_OK);
    ASSERT_EQ(b.board.ctl({"link", "down"}).status, 0);
    b.board.start_lunet();
    ASSERT_TRUE(b.board.wait_log("keypad: lunet_netlink_init success", 30s)) << b.board.log();
    const std::string log = b.board.log();
    EXPECT_NE(log.find("keypad: dhcp detact fail 10"), std::string::npos) << log;
    EXPECT_EQ(log.find("keypad: dhcp detact fail 11"), std::string::npos);
    EXPECT_EQ(log.find("keypad: cfg network file read"), std::string::npos);
    EXPECT_EQ(b.board.board_ip(), "192.168.1.254");
    EXPECT_EQ(data_member(b.board.network_file(), "netmode"), "default");

    // With the link back, the file is applied at the first check.
    ASSERT_EQ(b.board.ctl({"link", "up"}).status, 0);
    b.board.write_network_file(STATIC_OK);
    b.board.start_lunet();
    ASSERT_TRUE(b.board.wait_log("keypad: lunet_netlink_init success", 30s));
    EXPECT_EQ(b.board.log().find("keypad: dhcp detact fail"), std::string::npos);
    EXPECT_EQ(b.board.board_ip(), "192.168.1.60");
}

TEST(LunetBoot, WithoutMacMarkTheFileIsNotRead) {
    Board b(true, false);
    b.board.write_network_file(STATIC_OK);
    b.board.start_lunet();
    ASSERT_TRUE(b.board.wait_log("keypad: lunet_netlink_init success", 30s)) << b.board.log();
    const std::string log = b.board.log();
    EXPECT_EQ(log.find("keypad: cfg network file read"), std::string::npos) << log;
    EXPECT_EQ(log.find("try open dhcp process"), std::string::npos);
    EXPECT_EQ(b.board.board_ip(), "192.168.1.254");
    EXPECT_EQ(data_member(b.board.network_file(), "netmode"), "default");
}

// ---- button ----

TEST(LunetButton, ShortPressesBounceAndStrayEdges) {
    Board b;
    b.board.start_lunet();
    ASSERT_TRUE(b.board.wait_log("keypad: lunet_netlink_init success", 30s));

    EXPECT_EQ(press_exact(b.board, 10), 10);
    EXPECT_NE(b.board.log().find("keypad: keypad time < 10ms"), std::string::npos);
    const size_t exchanges = count_of(b.board.log(), "keypad: broadcast ip and recv config");
    // The 10 ms release was a bounce: the press goes on, the falling edge of the next press
    // is ignored and its release is measured from the first press.
    std::this_thread::sleep_for(300ms);
    size_t from = b.board.log().size();
    EXPECT_GE(press(b.board, 100), 400);
    EXPECT_TRUE(wait_action_end(b.board, from));
    EXPECT_EQ(count_of(b.board.log(), "keypad: broadcast ip and recv config"), exchanges + 1);

    for (long ms : {11L, 3999L, 3000L}) {
        SCOPED_TRACE(ms);
        // 11 and 3999 ms are the bounds of the set-IP press; the 3000 ms press bounces at 5 ms.
        if (ms == 3000) {
            EXPECT_NEAR(bounce_press(b.board, ms, 5), ms, LONG_PRESS_TOLERANCE_MS);
        } else {
            EXPECT_EQ(press_exact(b.board, ms), ms);
        }
        // The press started the set-IP exchange.
        const std::string tail = b.board.log().substr(b.board.log().rfind("keypad: key_ip s: "));
        EXPECT_NE(tail.find("keypad: broadcast ip and recv config"), std::string::npos) << tail;
    }
}

long long_press(BoardSession& b, long ms) {
    const long measured = press(b, ms);
    EXPECT_NEAR(measured, ms, LONG_PRESS_TOLERANCE_MS);
    if (measured != ms) {
        std::fprintf(stderr, "note: a %ld ms press was measured as %ld ms\n", ms, measured);
    }
    return measured;
}

// The board after the 30 s action: files gone, GPIO 9 low, reboot recorded.
void expect_factory_reset(BoardSession& b) {
    ASSERT_TRUE(wait_for([&] { return b.status().find("\"reboot\":\t1") != std::string::npos; }, 10s))
        << b.status();
    EXPECT_FALSE(std::filesystem::exists(b.dir() + "/flash/etc/page_network_params.json"));
    EXPECT_NE(b.status().find("\"9\":\t0"), std::string::npos);
}

// The board after a switch to DHCP (4..15 s, or the toggle from static).
void expect_dhcp_switch(BoardSession& b, const char* logLine) {
    EXPECT_TRUE(b.wait_log("keypad: kill veko by lunet", 30s)) << b.log();
    EXPECT_NE(b.log().find(logLine), std::string::npos) << b.log();
    EXPECT_TRUE(leased(b.board_ip())) << b.board_ip();
    EXPECT_EQ(data_member(b.network_file(), "netmode"), "dhcp");
    EXPECT_FALSE(b.veko_running());
}

TEST(LunetButton, FourToFifteenSecondsSwitchToDhcp) {
    Board b;
    for (long ms : {4000L, 14999L}) {
        SCOPED_TRACE(ms);
        b.board.write_network_file(STATIC_OK);
        b.board.start_lunet();
        ASSERT_TRUE(b.board.wait_log("keypad: lunet_netlink_init success", 30s));
        ASSERT_EQ(b.board.board_ip(), "192.168.1.60");
        // The lower bound of the switch: 4 s or a little more (never less) switches to DHCP.
        long measured = ms == 4000 ? press_exact(b.board, ms, LONG_PRESS_TOLERANCE_MS) : long_press(b.board, ms);
        if (ms == 4000) {
            EXPECT_GE(measured, ms);
            EXPECT_LE(measured, ms + LONG_PRESS_TOLERANCE_MS);
        }
        // From static, the 15 s toggle also ends on DHCP; only its log line differs.
        expect_dhcp_switch(b.board, measured < 15000 ? "keypad: switch to dhcp and default pool setting"
                                                     : "keypad: switch to dhcp ip");
    }
}

TEST(LunetButton, FifteenSecondsWithoutStaticBackupChangesNothing) {
    Board b;
    b.board.start_lunet();
    ASSERT_TRUE(b.board.wait_log("keypad: lunet_netlink_init success", 30s));
    const std::string ip = b.board.board_ip();
    const std::string file = b.board.network_file();
    if (long_press(b.board, 15000) < 15000) {
        expect_dhcp_switch(b.board, "keypad: switch to dhcp and default pool setting");
        return;
    }
    EXPECT_TRUE(b.board.wait_log("keypad: switch static ip failed", 5s)) << b.board.log();
    EXPECT_NE(b.board.log().find("keypad: no static ip backup"), std::string::npos);
    EXPECT_EQ(b.board.board_ip(), ip);
    EXPECT_EQ(b.board.network_file(), file);
    EXPECT_TRUE(b.board.veko_running());
}

TEST(LunetButton, ToggleBetweenStaticAndDhcp) {
    Board b;
    b.board.write_network_file(STATIC_OK);
    b.board.start_lunet();
    ASSERT_TRUE(b.board.wait_log("keypad: lunet_netlink_init success", 30s));
    ASSERT_EQ(b.board.board_ip(), "192.168.1.60");
    if (long_press(b.board, 29999) >= 30000) {
        expect_factory_reset(b.board);
        return;
    }
    expect_dhcp_switch(b.board, "keypad: switch to dhcp ip");

    // And back: the static settings applied at boot are restored.
    b.board.exec({"sh", "-c", "cp /bin/sleep /tmp/veko && (/tmp/veko 100000 >/dev/null 2>&1 &)"});
    ASSERT_TRUE(wait_for([&] { return b.board.veko_running(); }, 5s));
    const size_t restarts = count_of(b.board.log(), "keypad: kill veko by lunet");
    EXPECT_EQ(press(b.board, 20000) / 1000, 20);
    ASSERT_TRUE(b.board.wait_log("keypad: kill veko by lunet", 30s, restarts + 1)) << b.board.log();
    EXPECT_NE(b.board.log().find("switch static ip backup:192.168.1.60"), std::string::npos);
    EXPECT_EQ(b.board.board_ip(), "192.168.1.60");
    EXPECT_EQ(b.board.exec({"cat", "/etc/resolv.conf"}).out, "nameserver 192.168.1.7\nnameserver 192.168.1.8\n");
    EXPECT_NE(b.board.exec({"ip", "route"}).out.find("default via 192.168.1.1"), std::string::npos);
    EXPECT_EQ(data_member(b.board.network_file(), "netmode"), "static");
    EXPECT_FALSE(b.board.veko_running());
}

TEST(LunetButton, ThirtySecondsResetsToFactoryAndReboots) {
    Board b;
    const std::string flash = b.board.dir() + "/flash";
    const std::vector<std::string> files = {"/pll.txt", "/etc/cfg_sys.txt", "/etc/userName_password.txt",
                                            "/etc/page_pools_params.json", "/etc/page_performance_params.json"};
    std::filesystem::create_directories(flash + "/etc");
    for (const std::string& f : files) {
        std::ofstream(flash + f) << "x\n";
    }
    std::ofstream(flash + "/etc/keep.txt") << "kept\n";
    b.board.start_lunet();
    ASSERT_TRUE(b.board.wait_log("keypad: lunet_netlink_init success", 30s));
    if (long_press(b.board, 30000) < 30000) {
        EXPECT_TRUE(b.board.wait_log("keypad: switch static ip failed", 5s));  // the toggle, no backup
        return;
    }
    expect_factory_reset(b.board);
    for (const std::string& f : files) {
        EXPECT_FALSE(std::filesystem::exists(flash + f)) << f;
    }
    EXPECT_TRUE(std::filesystem::exists(flash + "/etc/keep.txt"));
}

// ---- set-IP tool ----

TEST(LunetSetIp, ExchangesWithThePcTool) {
    Board b;
    b.board.start_lunet();
    ASSERT_TRUE(b.board.wait_log("keypad: lunet_netlink_init success", 30s));
    const std::string leasedIp = b.board.board_ip();
    std::string setip = SETIP_BIN;

    // No tool within the window: nothing changes.
    press(b.board, 1000);
    EXPECT_TRUE(b.board.wait_log("keypad: server accept client failed", 5s));
    EXPECT_TRUE(b.board.wait_log("keypad: setIP process socket not accept", 5s));

    struct Case {
        const char* name;
        std::vector<std::string> tool;  // setip send arguments
        std::string ip;                 // board address afterwards
        std::string resolv;             // resolver file afterwards ("" unchecked)
        bool applied;
        const char* logLine;
        const char* answer = "success";
    };
    const std::vector<Case> cases = {
        {"not configure ip", {"--not-configure"}, leasedIp, "", false, "keypad: setIp recv broadcast only"},
        {"settings that do not parse",
         {"--json", R"({"data":{"ip":"192.168.1.77")"},
         leasedIp,
         "",
         false,
         "keypad: set board network parse pu8BufData null",
         "failed"},
        // Dotted quads without meaning: no host address, a netmask with a gap, a gateway
        // outside the subnet, a multicast name server.
        {"no usable field",
         {"--ip", "0.0.0.0", "--netmask", "255.0.255.0", "--gateway", "10.0.0.1", "--dns1", "224.0.0.251"},
         leasedIp,
         "",
         false,
         "keypad: setIp no usable setting, nothing changed",
         "failed"},
        {"full settings",
         {"--ip", "192.168.1.77", "--netmask", "255.255.255.0", "--gateway", "192.168.1.1", "--dns1", "192.168.1.9",
          "--dns2", "192.168.1.10"},
         "192.168.1.77",
         "nameserver 192.168.1.9\nnameserver 192.168.1.10\n",
         true,
         "set board gateway success: 192.168.1.1"},
        {"gateway eth0",
         {"--ip", "192.168.1.78", "--netmask", "255.255.255.0", "--gateway", "eth0", "--dns1", "192.168.1.9", "--dns2",
          "192.168.1.11"},
         "192.168.1.78",
         "nameserver 192.168.1.9\nnameserver 192.168.1.11\n",
         true,
         "keypad: cjs_gateway context is null"},
        {"no dns2",
         {"--ip", "192.168.1.79", "--netmask", "255.255.255.0", "--gateway", "192.168.1.1", "--dns1", "192.168.1.12"},
         "192.168.1.79",
         "nameserver 192.168.1.12\nnameserver \n",
         true,
         "keypad: set board network cjs_dns2 is null"},
        {"address with shell text",
         {"--ip", "192.168.1.80`reboot`", "--netmask", "255.255.255.0", "--gateway", "192.168.1.1", "--dns1",
          "192.168.1.12", "--dns2", "192.168.1.13"},
         "192.168.1.79",
         "nameserver 192.168.1.12\nnameserver 192.168.1.13\n",
         true,
         "keypad: cjs_IP context is null"},
        {"subnet broadcast address, gateway outside the subnet, loopback dns2",
         {"--ip", "192.168.1.255", "--netmask", "255.255.255.0", "--gateway", "10.1.1.1", "--dns1", "192.168.1.14",
          "--dns2", "127.0.0.1"},
         "192.168.1.79",
         "nameserver 192.168.1.14\nnameserver \n",
         true,
         "keypad: setIp 10.1.1.1 refused: no other host of the board's subnet"},
    };
    size_t exchanges = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        b.board.exec({"sh", "-c", "pidof veko >/dev/null || (cp /bin/sleep /tmp/veko && /tmp/veko 100000 >/dev/null 2>&1 &)"});
        ASSERT_TRUE(wait_for([&] { return b.board.veko_running(); }, 5s));
        std::vector<std::string> argv = {setip, "send", "--timeout", "20"};
        argv.insert(argv.end(), c.tool.begin(), c.tool.end());
        const std::string out = b.board.lan_background(argv, "setip" + std::to_string(exchanges) + ".txt");
        std::this_thread::sleep_for(300ms);  // the tool listens before the press
        const long measured = press(b.board, 1000);
        EXPECT_TRUE(measured > 10 && measured < 4000) << measured;
        ASSERT_TRUE(b.board.wait_log("keypad: setIp exit finally", 10s, ++exchanges)) << b.board.log();
        EXPECT_TRUE(wait_for(
            [&] {
                std::ifstream in(out);
                std::stringstream ss;
                ss << in.rdbuf();
                return ss.str().find(std::string("answer: ") + c.answer + "\n") != std::string::npos;
            },
            5s));
        const std::string log = b.board.log();
        EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
        EXPECT_EQ(b.board.board_ip(), c.ip);
        if (!c.resolv.empty()) {
            EXPECT_EQ(b.board.exec({"cat", "/etc/resolv.conf"}).out, c.resolv);
        }
        EXPECT_EQ(data_member(b.board.network_file(), "netmode"), c.applied ? "static" : "dhcp");
        EXPECT_EQ(b.board.veko_running(), !c.applied);
    }
    EXPECT_EQ(count_of(b.board.log(), "set board gateway success: "), 2u);  // boot has none, refused ones add none
    EXPECT_NE(b.board.status().find("\"reboot\":\t0"), std::string::npos);
}

// A tool that connects and says nothing is answered "failed" and dropped after 10 s; the
// button works on.
TEST(LunetSetIp, SilentToolIsDroppedAfterTenSeconds) {
    Board b;
    b.board.start_lunet();
    ASSERT_TRUE(b.board.wait_log("keypad: lunet_netlink_init success", 30s));
    const std::string out = b.board.lan_background({SETIP_BIN, "send", "--timeout", "60", "--silent"}, "silent.txt");
    std::this_thread::sleep_for(300ms);  // the tool listens before the press
    press(b.board, 1000);
    ASSERT_TRUE(b.board.wait_log("keypad: setIp tool sent nothing, connection dropped", 30s)) << b.board.log();
    ASSERT_TRUE(wait_for([&] { return read_file(out).find("closed by the board after ") != std::string::npos; }, 5s))
        << read_file(out);
    const std::string tool = read_file(out);
    EXPECT_NE(tool.find("answer: failed\n"), std::string::npos) << tool;
    const long ms = std::atol(tool.c_str() + tool.find("closed by the board after ") + 26);
    EXPECT_GE(ms, 9900) << tool;
    EXPECT_LE(ms, 20000) << tool;
    EXPECT_TRUE(b.board.veko_running());

    // The next exchange is served.
    const std::string next = b.board.lan_background(
        {SETIP_BIN, "send", "--timeout", "20", "--ip", "192.168.1.77", "--netmask", "255.255.255.0"}, "next.txt");
    std::this_thread::sleep_for(300ms);
    press(b.board, 1000);
    ASSERT_TRUE(b.board.wait_log("keypad: setIp exit finally", 10s, 2)) << b.board.log();
    EXPECT_TRUE(wait_for([&] { return read_file(next).find("answer: success\n") != std::string::npos; }, 5s));
    EXPECT_EQ(b.board.board_ip(), "192.168.1.77");
}

// ---- broadcast ----

TEST(LunetBroadcast, RepeatsTheSettingsOneSecondApart) {
    Board b(false, false);
    const std::string out = b.board.lan_background({SETIP_BIN, "listen", "--count", "3", "--timeout", "20"}, "listen.txt");
    std::this_thread::sleep_for(300ms);
    b.board.start_lunet({"5", "6687", "3"});
    ASSERT_TRUE(wait_for([&] { return count_of(boardtest::run({"cat", out}).out, "broadcast from") == 3; },
                                    20s))
        << boardtest::run({"cat", out}).out;
    std::istringstream in(boardtest::run({"cat", out}).out);
    std::string line;
    std::vector<long> times;
    std::string message;
    std::vector<std::string> messages;
    while (std::getline(in, line)) {
        if (line.rfind("broadcast from ", 0) == 0) {
            if (!message.empty()) {
                messages.push_back(message);
            }
            message.clear();
            EXPECT_NE(line.find("from 192.168.1.254 "), std::string::npos) << line;
            times.push_back(std::atol(line.c_str() + line.find(" at ") + 4));
        } else {
            message += line + "\n";
        }
    }
    messages.push_back(message);
    ASSERT_EQ(times.size(), 3u);
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 900);
        EXPECT_LE(times[i] - times[i - 1], 1500);
    }
    for (const std::string& text : messages) {
        CJsonPtr root(cJSON_Parse(text.c_str()));
        ASSERT_TRUE(root) << text;
        EXPECT_EQ(member_names(root.get()), (std::vector<std::string>{"setip", "data"}));
        EXPECT_EQ(member_names(cJSON_GetObjectItemCaseSensitive(root.get(), "data")),
                  (std::vector<std::string>{"ip", "mac", "netmask", "gateway", "dns1", "dns2", "netmode"}));
        EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(root.get(), "setip")->valuestring, "no");
        EXPECT_EQ(data_member(text, "ip"), "192.168.1.254");
        EXPECT_EQ(data_member(text, "netmode"), "default");
        EXPECT_NE(text.find("\n\t\"data\":\t{"), std::string::npos) << "printed formatted: " << text;
    }
}

}  // namespace
