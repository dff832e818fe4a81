// The network helpers of both daemons and lunet's netlink receive, on a simulated board
// (its own eth0, resolver file and button channel).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devseam.h"
#include "linkwatch.h"
#include "lunet_event.h"
#include "lunet_netlink.h"
#include "lunet_tcp.h"
#include "model.h"
#include "nethelp.h"
#include "owners.h"
#include "veko_tcp.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// A connected pair of local stream sockets. The helpers under test write through a, and drain
// reads what arrived at b, so every byte a helper sends can be compared. Tests reset b to end the
// peer side.
struct Pair {
    UniqueFd a;
    UniqueFd b;
    Pair() {
        std::array<int, 2> fds{};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
    // One non-blocking receive of at most 8192 bytes from b. Nothing waiting and a failed receive
    // both give the empty string, so an expected empty result cannot tell the two apart.
    std::string drain() {
        std::array<char, 8192> buf{};
        const ssize_t n = recv(b.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : "";
    }
};

// Reads the interface flags of name through SIOCGIFFLAGS on a throwaway datagram socket. The name
// is copied with at most IFNAMSIZ - 1 bytes into a zeroed ifreq, so ifr_name stays terminated. A
// failed ioctl is recorded as a test failure, but the zeroed flags, 0, are still returned.
short if_flags(const char* name) {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    EXPECT_EQ(ioctl(fd.get(), SIOCGIFFLAGS, &ifr), 0);
    return ifr.ifr_flags;
}

TEST(NetHelp, DottedQuadsOnly) {
    for (const char* ok : {"0.0.0.0", "192.168.1.254", "255.255.255.255", "10.0.0.1"}) {
        EXPECT_TRUE(nethelp::is_dotted_quad(ok)) << ok;
    }
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4",
                            "1.2.3.4;reboot", "$(reboot)", "a.b.c.d", "1..2.3", "1.2.3.", "1234.1.1.1", "eth0",
                            "1.2.3.-4", "1.2.3.4\n"}) {
        EXPECT_FALSE(nethelp::is_dotted_quad(bad)) << bad;
    }
    EXPECT_FALSE(nethelp::is_dotted_quad(nullptr));
}

TEST(NetHelp, AddressMeaning) {
    for (const char* ok : {"192.168.1.5", "10.0.0.1", "1.0.0.1", "223.255.255.254"}) {
        EXPECT_TRUE(nethelp::is_host_address(ok)) << ok;
    }
    for (const char* bad : {"0.0.0.0", "0.1.2.3", "127.0.0.1", "127.5.5.5", "224.0.0.1", "239.255.255.250",
                            "240.0.0.1", "255.255.255.255", "1.2.3", "eth0", ""}) {
        EXPECT_FALSE(nethelp::is_host_address(bad)) << bad;
    }
    for (const char* ok : {"255.255.255.0", "255.0.0.0", "128.0.0.0", "255.255.254.0", "255.255.255.252"}) {
        EXPECT_TRUE(nethelp::is_netmask(ok)) << ok;
    }
    for (const char* bad : {"0.0.0.0", "255.255.255.255", "255.255.255.254", "255.0.255.0", "255.255.255.1",
                            "254.255.255.0", "24", "eth0"}) {
        EXPECT_FALSE(nethelp::is_netmask(bad)) << bad;
    }
    struct Subnet {
        const char* addr;
        const char* ip;
        const char* mask;
        bool inside;
    };
    for (const Subnet& c : {Subnet{"192.168.1.1", "192.168.1.77", "255.255.255.0", true},
                            Subnet{"192.168.0.1", "192.168.1.77", "255.255.254.0", true},
                            Subnet{"10.0.0.1", "192.168.1.77", "255.255.255.0", false},
                            Subnet{"192.168.1.0", "192.168.1.77", "255.255.255.0", false},    // the subnet itself
                            Subnet{"192.168.1.255", "192.168.1.77", "255.255.255.0", false},  // its broadcast
                            Subnet{"192.168.1.1", "192.168.1.77", "255.0.255.0", false},
                            Subnet{"127.0.0.1", "127.0.0.2", "255.0.0.0", false}}) {
        EXPECT_EQ(nethelp::is_subnet_host(c.addr, c.ip, c.mask), c.inside) << c.addr << " " << c.ip << "/" << c.mask;
    }
}

// A length of 0 selects the text form: the string is sent with one newline appended, and the
// return is 1, not the byte count ("" still sends "\n"). A nonzero length sends exactly that many
// bytes and returns the count, so "abcdef" with 3 sends "abc".
TEST(NetHelp, WriteTextFormAddsOneNewlineLengthFormIsExact) {
    Pair p;
    EXPECT_EQ(veko_tcp_write(p.a.get(), "abc", 0), 1);
    EXPECT_EQ(p.drain(), "abc\n");
    EXPECT_EQ(veko_tcp_write(p.a.get(), "abcdef", 3), 3);
    EXPECT_EQ(p.drain(), "abc");
    EXPECT_EQ(veko_tcp_server_write(p.a.get(), "", 0), 1);
    EXPECT_EQ(p.drain(), "\n");
    EXPECT_EQ(lunet_tcp_write(p.a.get(), "success", 7), 7);
    EXPECT_EQ(p.drain(), "success");
    // With the peer end gone, a write would raise SIGPIPE and end the process. Ignoring the signal
    // lets the helper's -1 be seen instead.
    p.b.reset();
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(veko_tcp_write(p.a.get(), "abc", 3), -1);
}

// Each reader takes at most max bytes from a 3000-byte backlog, terminates at buf[max] and writes
// nothing beyond it. After the peer closes and the backlog is drained, a further read returns -1,
// so end of stream counts as failure.
TEST(NetHelp, ReadsAreBoundedAndTerminated) {
    struct Case {
        const char* name;
        int (*read)(int, char*);
        size_t max;
    };
    for (const Case& c : {Case{"veko_tcp_read", veko_tcp_read, 2000}, Case{"veko_tcp_server_read", veko_tcp_server_read, 1024},
                          Case{"lunet_tcp_server_read", lunet_tcp_server_read, 1024}}) {
        SCOPED_TRACE(c.name);
        Pair p;
        const std::string big(3000, 'x');
        ASSERT_EQ(write(p.b.get(), big.data(), big.size()), 3000);
        // The buffer is pre-filled with '#' and has 8 spare bytes, so a write past the terminator
        // would change buf[c.max + 1].
        std::vector<char> buf(c.max + 8, '#');
        EXPECT_EQ(c.read(p.a.get(), buf.data()), static_cast<int>(c.max));
        EXPECT_EQ(buf[c.max], '\0');
        EXPECT_EQ(buf[c.max + 1], '#');  // nothing beyond the documented buffer
        EXPECT_EQ(std::strlen(buf.data()), c.max);
        p.b.reset();
        // rest has room for max bytes plus the terminator. The loop empties what remains of the
        // 3000 bytes before the end-of-stream read is checked.
        std::vector<char> rest(c.max + 1);
        while (c.read(p.a.get(), rest.data()) > 0) {
        }
        EXPECT_EQ(c.read(p.a.get(), rest.data()), -1);
    }
    // The client read cuts at the first newline but counts every byte.
    Pair p;
    // 11 bytes arrive in one write. The client read reports all 11 but leaves only "hello" in the
    // buffer, with the newline cut off.
    ASSERT_EQ(write(p.b.get(), "hello\nworld", 11), 11);
    std::array<char, 2001> buf{};
    EXPECT_EQ(veko_tcp_read(p.a.get(), buf.data()), 11);
    EXPECT_STREQ(buf.data(), "hello");
}

// Port 0 lets the kernel pick a free port. With no client, lunet's accept gives up after about one
// second, returns -1 and closes the listener, which fcntl's -1 confirms. The 900 to 2500 ms window
// allows for scheduling delay.
TEST(NetHelp, LunetAcceptWaitsOneSecondThenClosesTheListener) {
    const int fd = lunet_tcp_server_open("127.0.0.1", 0);
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lunet_tcp_server_accept(fd, "127.0.0.1", 0), -1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LE(took, 2500ms);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed

    // With a client waiting, the accept returns its connection.
    const int listener = lunet_tcp_server_open("127.0.0.1", 0);
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    // getsockname recovers the port the kernel chose, so the client can connect before accept is
    // called, and the accept finds it queued.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    UniqueFd accepted(lunet_tcp_server_accept(listener, "127.0.0.1", 0));
    EXPECT_TRUE(accepted);
    close(listener);
}

// A getter that fails on an unknown interface leaves its output untouched ("keep" survives).
// lunet's getter also refuses a null interface name.
TEST(NetHelp, InterfaceAddressMaskRouteAndFlags) {
    std::array<char, 16> out{"keep"};
    EXPECT_EQ(veko_tcp_get_ip("nosuch0", out.data()), -1);
    EXPECT_STREQ(out.data(), "keep");
    EXPECT_EQ(lunet_tcp_get_ip(nullptr, out.data()), -1);

    // Address and mask are set through the two daemons' different helpers and read back through
    // veko's getters. A mask that is not dotted text is refused with -1.
    ASSERT_EQ(veko_tcp_set_ip("eth0", "192.168.1.50"), 0);
    ASSERT_EQ(lunet_tcp_set_netmask("eth0", "255.255.255.128"), 0);
    EXPECT_EQ(veko_tcp_get_ip("eth0", out.data()), 0);
    EXPECT_STREQ(out.data(), "192.168.1.50");
    EXPECT_EQ(veko_tcp_get_netmask("eth0", out.data()), 0);
    EXPECT_STREQ(out.data(), "255.255.255.128");
    EXPECT_EQ(lunet_tcp_set_netmask("eth0", "not-a-mask"), -1);

    // Without a default route the getter yields the interface of the last route line, also
    // when its destination is longer than an address ("192.168.100.0/25 dev eth0 ...").
    std::array<char, 16> gw{};
    EXPECT_EQ(veko_tcp_get_gateway("eth0", gw.data()), 0);
    EXPECT_STREQ(gw.data(), "eth0");
    ASSERT_EQ(veko_tcp_set_ip("eth0", "192.168.100.50"), 0);
    ASSERT_EQ(lunet_tcp_set_netmask("eth0", "255.255.255.128"), 0);
    EXPECT_EQ(veko_tcp_get_gateway("eth0", gw.data()), 0);
    EXPECT_STREQ(gw.data(), "eth0");
    ASSERT_EQ(veko_tcp_set_ip("eth0", "192.168.1.50"), 0);
    // Once a gateway is set, a default route exists, and the getter returns its address instead of
    // an interface name.
    ASSERT_EQ(lunet_tcp_set_gateway("192.168.1.1"), 0);
    EXPECT_EQ(lunet_tcp_get_gateway("eth0", gw.data()), 0);
    EXPECT_STREQ(gw.data(), "192.168.1.1");

    // 17 characters for six colon-separated hex pairs plus the terminator.
    std::array<char, 18> mac{};
    EXPECT_EQ(veko_tcp_get_mac("eth0", mac.data()), 0);
    EXPECT_EQ(std::strlen(mac.data()), 17u);

    // "down" writes the broadcast flag alone, whatever was set before.
    ASSERT_EQ(veko_tcp_network_updown("eth0", "down"), 0);
    // IFF_RUNNING is masked off because the kernel sets it from the carrier state.
    EXPECT_EQ(if_flags("eth0") & ~IFF_RUNNING, IFF_BROADCAST);
    ASSERT_EQ(veko_tcp_network_updown("eth0", "up"), 0);
    EXPECT_NE(if_flags("eth0") & IFF_UP, 0);
}

TEST(NetHelp, NameServersReadAndWritten) {
    {
        // The temporary stream is flushed and closed at the end of the statement, before the
        // getter opens the file.
        std::ofstream("/etc/resolv.conf", std::ios::trunc)
            << "nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\n";
    }
    std::array<char, 16> dns1{};
    std::array<char, 16> dns2{};
    EXPECT_EQ(veko_tcp_get_dns(dns1.data(), dns2.data()), 3);
    EXPECT_STREQ(dns1.data(), "10.0.0.1");
    EXPECT_STREQ(dns2.data(), "10.0.0.3");

    // Setting writes two lines even when the second server is empty, and leaves no resolv.conf.tmp
    // behind. lunet's getter returns 0 rather than a count. A null first server is refused.
    EXPECT_EQ(lunet_tcp_set_dns("192.168.1.9", ""), 0);
    EXPECT_EQ(read_file("/etc/resolv.conf"), "nameserver 192.168.1.9\nnameserver \n");
    EXPECT_NE(access("/etc/resolv.conf.tmp", F_OK), 0);
    EXPECT_EQ(lunet_tcp_get_dns(dns1.data(), dns2.data()), 0);
    EXPECT_STREQ(dns1.data(), "192.168.1.9");
    EXPECT_EQ(lunet_tcp_set_dns(nullptr, ""), -1);
}

// The receiver binds port 18001 on any address before the broadcast. The receive does not block,
// so the datagram must already be queued when veko_udp_broadcast returns.
TEST(NetHelp, VekoBroadcastIsOneCompactObject) {
    ASSERT_EQ(veko_tcp_set_ip("eth0", "192.168.1.51"), 0);
    constexpr uint16_t port = 18001;
    UniqueFd rx(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ASSERT_EQ(bind(rx.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(veko_udp_broadcast(port), 0);
    std::array<char, 2048> buf{};
    const ssize_t n = recv(rx.get(), buf.data(), buf.size() - 1, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    const std::string text(buf.data(), static_cast<size_t>(n));
    // No space, newline or tab anywhere means the JSON is printed in compact form.
    EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos) << text;
    CJsonPtr root(cJSON_Parse(text.c_str()));
    ASSERT_TRUE(root) << text;
    std::vector<std::string> names;
    // Children are walked in document order, so the comparison below also fixes the key order.
    // Every value must be a string.
    for (const cJSON* item = root->child; item != nullptr; item = item->next) {
        ASSERT_TRUE(cJSON_IsString(item));
        names.emplace_back(item->string);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ip", "mac", "type", "dna", "netmask", "gateway", "dns1", "netmode"}));
    EXPECT_STREQ(cJSON_GetObjectItem(root.get(), "ip")->valuestring, "192.168.1.51");
    EXPECT_STREQ(cJSON_GetObjectItem(root.get(), "type")->valuestring, "t52");
    // The dna value is checked only for its length of 24 characters.
    EXPECT_EQ(std::strlen(cJSON_GetObjectItem(root.get(), "dna")->valuestring), 24u);
}

// The listener takes a kernel-chosen port, and getsockname gives it to the client.
TEST(NetHelp, ClientAndServerRoundTrip) {
    const int listener = veko_tcp_server_open("127.0.0.1", 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    UniqueFd client(veko_tcp_open("127.0.0.1", port));
    ASSERT_TRUE(client);
    UniqueFd server(veko_tcp_server_accept(listener, "127.0.0.1", port));
    ASSERT_TRUE(server);
    // Length 0 is the text form, so the server reads 9 bytes: the 8-byte object plus the newline.
    veko_tcp_write(client.get(), "{\"id\":1}", 0);
    std::array<char, 1025> buf{};
    EXPECT_EQ(veko_tcp_server_read(server.get(), buf.data()), 9);
    EXPECT_STREQ(buf.data(), "{\"id\":1}\n");
    // Once the listener is closed, a connect to its port is refused and lunet_tcp_open returns -1.
    // A null address makes the server open fail as well.
    veko_tcp_close(listener);
    // Nobody listens any more.
    EXPECT_EQ(lunet_tcp_open("127.0.0.1", port), -1);
    EXPECT_EQ(lunet_tcp_server_open(nullptr, port), -1);
}

TEST(NetHelp, HostNamesResolveToTheirFirstAddress) {
    // A name server on the board itself, where nobody answers: unknown names fail at once.
    std::ofstream("/etc/resolv.conf", std::ios::trunc) << "nameserver 127.0.0.1\n";
    std::array<char, 16> ip{};
    EXPECT_EQ(veko_tcp_domain_parse("localhost", ip.data()), 0);
    EXPECT_STREQ(ip.data(), "127.0.0.1");
    ip.fill('\0');
    EXPECT_EQ(lunet_tcp_domain_parse("localhost", ip.data()), 0);
    EXPECT_STREQ(ip.data(), "127.0.0.1");
    EXPECT_EQ(veko_tcp_domain_parse("no-such-host.invalid", ip.data()), -1);
}

// After a MAC change, eth0 must be up again. A short address or a null pointer is refused with -1.
TEST(NetHelp, MacAddressChanges) {
    std::array<char, 18> mac{};
    ASSERT_EQ(veko_tcp_set_mac("eth0", "02:11:22:33:44:5a"), 0);
    EXPECT_EQ(veko_tcp_get_mac("eth0", mac.data()), 0);
    EXPECT_STREQ(mac.data(), "02:11:22:33:44:5a");
    EXPECT_NE(if_flags("eth0") & IFF_UP, 0);
    EXPECT_EQ(veko_tcp_set_mac("eth0", "02:11:22"), -1);
    EXPECT_EQ(veko_tcp_set_mac("eth0", nullptr), -1);
    // A change the kernel refuses (a multicast address) leaves eth0 up with its old address.
    ASSERT_EQ(veko_tcp_set_ip("eth0", "192.168.1.53"), 0);
    // The kernel refuses a multicast MAC. The helper then returns -1 and leaves eth0 up, with the
    // earlier MAC and the address set just before.
    EXPECT_EQ(veko_tcp_set_mac("eth0", "01:00:5e:00:00:01"), -1);
    EXPECT_NE(if_flags("eth0") & IFF_UP, 0);
    EXPECT_EQ(veko_tcp_get_mac("eth0", mac.data()), 0);
    EXPECT_STREQ(mac.data(), "02:11:22:33:44:5a");
    std::array<char, 16> ip{};
    EXPECT_EQ(veko_tcp_get_ip("eth0", ip.data()), 0);
    EXPECT_STREQ(ip.data(), "192.168.1.53");
    // lunet's test operation writes its fixed address, whatever it is given.
    ASSERT_EQ(lunet_tcp_set_mac("eth0", "02:11:22:33:44:5a"), 0);
    EXPECT_EQ(lunet_tcp_get_mac("eth0", mac.data()), 0);
    EXPECT_STREQ(mac.data(), "00:01:02:03:04:53");
    EXPECT_NE(if_flags("eth0") & IFF_UP, 0);
}

// The DHCP client's output is read until a verdict, the client's exit, a line limit or a
// time limit; stand-in clients first on PATH play the cases the board's client does not.
TEST(NetHelp, DhcpClientOutputIsBounded) {
    struct Case {
        const char* name;
        const char* script;
        int expect;
    };
    // Each script's "sleep 1000 &" is a background child that inherits the client's output. The
    // reader therefore cannot wait for end of file and must stop at the lease line, the client's
    // exit, or its limits. The endless loop exercises the line or time limit, and a nonzero exit
    // gives -1.
    const std::vector<Case> cases = {
        {"lease line, then the background", "echo '/etc/udhcpc.d/50default: Adding DNS 192.168.1.1'\nsleep 1000 &\n", 0},
        {"no lease line", "echo 'No lease, forking to background'\nsleep 1000 &\n", -1},
        {"to the background without either line, output kept open", "echo started\nsleep 1000 &\nexit 0\n", 0},
        {"endless output", "while :; do echo sending discover; done\n", -1},
        {"ends with an error", "echo 'bad interface'\nexit 1\n", -1},
    };
    const std::string bin = "/tmp/stand-in-dhcp";
    const std::string path = std::getenv("PATH");
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(bin + "/udhcpc", std::string("#!/bin/sh\n") + c.script);
        ASSERT_EQ(chmod((bin + "/udhcpc").c_str(), 0755), 0);
        // A reader that blocks for ever must not hold up the other cases.
        auto result = std::make_shared<std::promise<int>>();
        std::future<int> done = result->get_future();
        std::thread([result] { result->set_value(veko_tcp_open_dhcp()); }).detach();
        ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(done.get(), c.expect);
    }
    setenv("PATH", path.c_str(), 1);
}

// ---- lunet's button channel ----

TEST(LunetNetlink, ReceiveIsBoundedToTheTextBuffer) {
    const char* hw = std::getenv("BOARD_SIM");
    ASSERT_NE(hw, nullptr);
    ASSERT_EQ(lunet_netlink_init(), 0);
    // Eight '#' bytes beyond the text length show whether the receive writes past its buffer.
    std::array<char, LUNET_NETLINK_TEXT_LEN + 8> text{};
    text.fill('#');
    int len = 0;

    const std::string big(2000, 'e');
    // A 2000-byte message keeps only 1023 bytes plus a terminator at index 1023. The guard bytes
    // after the text buffer stay untouched.
    ASSERT_EQ(hwmodel::model_netlink_send(hw, LUNET_NETLINK_PROTO, LUNET_NETLINK_PORT, big.data(), big.size()), 0);
    EXPECT_EQ(lunet_netlink_recv_message(text.data(), &len), 0);
    EXPECT_EQ(len, 1023);
    EXPECT_EQ(text[1023], '\0');
    EXPECT_EQ(text[LUNET_NETLINK_TEXT_LEN], '#');

    // A header that announces more than arrived: only what arrived is taken.
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof(to.sun_path), "%s/nl26-101.sock", hw);
    UniqueFd tx(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::array<char, 16 + 18> msg{};
    nlmsghdr hdr{};
    hdr.nlmsg_len = 5000;
    std::memcpy(msg.data(), &hdr, sizeof(hdr));
    std::memcpy(msg.data() + 16, "setip falling edge", 18);
    ASSERT_EQ(sendto(tx.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 34);
    EXPECT_EQ(lunet_netlink_recv_message(text.data(), &len), 0);
    EXPECT_STREQ(text.data(), "setip falling edge");

    // A message shorter than its header is dropped.
    ASSERT_EQ(sendto(tx.get(), "abc", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 3);
    EXPECT_EQ(lunet_netlink_recv_message(text.data(), &len), -4);
    EXPECT_EQ(lunet_netlink_recv_message(nullptr, &len), -1);
}

// Edges against the state machine with set receive times; only lengths without an action.
TEST(LunetButtonState, BounceKeepsThePressAndStrayEdgesAreIgnored) {
    // The wall clock in the log is a day ahead: only the monotonic times count.
    auto edge = [](const char* text, long ms) {
        // The wall time is 86400 s plus ms. A falling edge at 2000 ms therefore records
        // g_s64BeginIpMs as 86400000 + 2000 = 86402000, with the extra 999 µs dropped.
        g_stNetlinkRecvTime.tv_sec = 86400 + ms / 1000;
        g_stNetlinkRecvTime.tv_usec = (ms % 1000) * 1000 + 999;  // sub-millisecond part dropped
        g_stNetlinkRecvMono.tv_sec = ms / 1000;
        g_stNetlinkRecvMono.tv_nsec = (ms % 1000) * 1000000 + 999;
        lunet_dispatch_netlink_msg(text);
    };
    // The key state is reset so that earlier cases leave no press behind.
    lunet_event_val_init();
    // A release with no press in progress changes nothing.
    edge("setip rising edge", 1000);  // release while idle
    EXPECT_EQ(g_stKeyState, LUNET_KEY_IDLE);
    // The edge text is found inside surrounding characters, so the match does not need the whole
    // message.
    edge("xx setip falling edge xx", 2000);
    EXPECT_EQ(g_stKeyState, LUNET_KEY_PRESSED);
    EXPECT_EQ(g_s64BeginIpMs, 86402000);
    // A second falling edge does not restart the press: the recorded start stays at 86402000.
    edge("setip falling edge", 2003);  // press while pressed
    EXPECT_EQ(g_s64BeginIpMs, 86402000);
    // The length comes from the monotonic times, 2010 - 2000 = 10 ms. That is short enough to
    // count as a bounce, so the press stays open and keeps its start.
    edge("setip rising edge", 2010);  // 10 ms: bounce
    EXPECT_EQ(g_s32KeyIpMs, 10);
    EXPECT_EQ(g_stKeyState, LUNET_KEY_PRESSED);
    EXPECT_EQ(g_s64BeginIpMs, 86402000);
    // Unrelated text and a null message both leave the press as it was.
    edge("something else", 2500);
    EXPECT_EQ(g_stKeyState, LUNET_KEY_PRESSED);
    lunet_dispatch_netlink_msg(nullptr);
    EXPECT_EQ(g_stKeyState, LUNET_KEY_PRESSED);
}

// Only the kernel (port 0) speaks on the button channel: a process that sends from a port
// of its own, bound or given by the kernel, is not heard.
TEST(LunetNetlink, OnlyTheDriverIsHeard) {
    // Two netlink sockets of this process: one bound to port 4242, one left for the kernel to give
    // a port on its first send. Each sends a well-formed falling edge to lunet's port before the
    // driver's rising edge.
    const char* hw = std::getenv("BOARD_SIM");
    ASSERT_NE(hw, nullptr);
    ASSERT_EQ(lunet_netlink_init(), 0);
    const int bound = seam_netlink_socket(LUNET_NETLINK_PROTO);
    const int unbound = seam_netlink_socket(LUNET_NETLINK_PROTO);
    ASSERT_EQ(seam_netlink_bind(bound, 4242, 0), 0);
    constexpr char EDGE[] = "setip falling edge";
    std::array<char, 16 + sizeof(EDGE) - 1> msg{};
    nlmsghdr hdr{};
    // nlmsg_len covers the whole message, so only the sender's port sets these messages apart from
    // the driver's.
    hdr.nlmsg_len = msg.size();
    std::memcpy(msg.data(), &hdr, sizeof(hdr));
    std::memcpy(msg.data() + 16, EDGE, sizeof(EDGE) - 1);
    for (int fd : {bound, unbound}) {
        ASSERT_EQ(seam_netlink_send(fd, msg.data(), msg.size(), LUNET_NETLINK_PORT, 0), static_cast<ssize_t>(msg.size()));
    }
    ASSERT_EQ(hwmodel::model_netlink_send(hw, LUNET_NETLINK_PROTO, LUNET_NETLINK_PORT, "setip rising edge", 17), 0);
    std::array<char, LUNET_NETLINK_TEXT_LEN> text{};
    int len = 0;
    // The two process messages are received first, in send order, and each is refused with -4.
    // Only the third receive yields the driver's edge.
    EXPECT_EQ(lunet_netlink_recv_message(text.data(), &len), -4);
    EXPECT_EQ(lunet_netlink_recv_message(text.data(), &len), -4);
    EXPECT_EQ(lunet_netlink_recv_message(text.data(), &len), 0);
    EXPECT_STREQ(text.data(), "setip rising edge");
    seam_close(bound);
    seam_close(unbound);
}

// ---- the link watcher (route netlink) ----

struct LinkReports {
    // mu guards every field, and cv wakes a report held in on_link. seen keeps each reported state
    // in order (true for up).
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> seen;
    bool hold = false;     // the next report waits until hold is cleared
    bool holding = false;  // a report is waiting
};
// The watcher thread runs until the process ends: its reports go to a record that is never
// destroyed.
LinkReports& g_links = *std::make_unique<LinkReports>().release();

// Runs on the watcher thread for each report. It appends the state, and while hold is set it
// blocks inside the report, so the watcher stops reading its socket. holding tells the test that
// this has happened.
void on_link(bool up) {
    std::unique_lock<std::mutex> lock(g_links.mu);
    g_links.seen.push_back(up);
    if (g_links.hold) {
        g_links.holding = true;
        g_links.cv.wait(lock, [] { return !g_links.hold; });
        g_links.holding = false;
    }
}

// Returns a copy taken under the lock, so callers can inspect it while the watcher keeps
// appending.
std::vector<bool> link_reports() {
    std::lock_guard<std::mutex> lock(g_links.mu);
    return g_links.seen;
}

// Reads eth0's flags, changes only IFF_UP and writes them back, so the other flags are kept.
void set_link(bool up) {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(fd.get(), SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags = static_cast<short>(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
    ASSERT_EQ(ioctl(fd.get(), SIOCSIFFLAGS, &ifr), 0);
}

// Each MTU change makes the kernel send a link message, which the burst below uses to fill the
// watcher's socket.
void set_mtu(int mtu) {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
    ifr.ifr_mtu = mtu;
    ASSERT_EQ(ioctl(fd.get(), SIOCSIFMTU, &ifr), 0);
}

// The program's own log, /tmp/log/ plus its short name plus ".log". Tests search it for lines that
// lunet and the watcher write.
std::string own_log() { return read_file(std::string("/tmp/log/") + program_invocation_short_name + ".log"); }

// While the watcher is held inside a report, a burst of link events overruns its socket; it
// then asks for the link, reports the state the burst left, and goes on watching.
TEST(LinkWatch, AnOverrunIsFollowedByTheLinkStateAndTheWatchGoesOn) {
    // hold is set before any report can arrive, so the first report the watcher makes blocks it.
    std::thread([] { nethelp::watch_link("eth0", on_link); }).detach();
    {
        std::lock_guard<std::mutex> lock(g_links.mu);
        g_links.hold = true;
    }
    bool up = true;
    ASSERT_TRUE(wait_for([&] {
        // Each poll flips the link, producing a new event until one reaches the watcher and
        // holding becomes true.
        set_link(up = !up);  // until the watcher's socket is open and a report arrives
        std::lock_guard<std::mutex> lock(g_links.mu);
        return g_links.holding;
    }));
    // Link messages that all say "up" fill the socket; the link then goes down unseen.
    set_link(true);
    // 400 alternating MTU values; each one is a real change, so each sends a message.
    for (int i = 0; i < 400; ++i) {
        set_mtu(i % 2 == 0 ? 1400 : 1500);
    }
    set_link(false);
    {
        std::lock_guard<std::mutex> lock(g_links.mu);
        g_links.seen.clear();
        g_links.hold = false;
    }
    g_links.cv.notify_all();
    EXPECT_TRUE(wait_for([] { return own_log().find("route netlink overrun, link of eth0 asked again") != std::string::npos; }));
    EXPECT_TRUE(wait_for([] {
        const std::vector<bool> seen = link_reports();
        return !seen.empty() && !seen.back();
    })) << "the state after the burst was not reported";
    // The burst made 402 events: 400 MTU changes and two link changes. Fewer reports show that
    // messages were lost to the overrun.
    EXPECT_LT(link_reports().size(), 402u);  // events were lost
    set_link(true);
    EXPECT_TRUE(wait_for([] {
        const std::vector<bool> seen = link_reports();
        return !seen.empty() && seen.back();
    })) << "no report after the overrun";
}

// A link message that a process (not the kernel) sends to the watcher's port is dropped.
TEST(LinkWatch, LinkMessagesNotFromTheKernelAreDropped) {
    // The watcher's port: the route socket (protocol 0) in the link group (1).
    std::istringstream table(read_file("/proc/net/netlink"));
    std::string line;
    uint32_t port = 0;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string sk;
        int proto = -1;
        uint32_t pid = 0;
        std::string groups;
        row >> sk >> proto >> pid >> groups;
        if (proto == NETLINK_ROUTE && groups == "00000001") {
            port = pid;
        }
    }
    ASSERT_NE(port, 0u) << read_file("/proc/net/netlink");
    // The link is put down and the watcher's down report awaited, so the forged "up" would be the
    // first change it could report.
    set_link(false);
    ASSERT_TRUE(wait_for([] {
        const std::vector<bool> seen = link_reports();
        return !seen.empty() && !seen.back();
    }));
    {
        std::lock_guard<std::mutex> lock(g_links.mu);
        g_links.seen.clear();
    }
    // "eth0 is up", from a process.
    struct {
        nlmsghdr hdr;
        ifinfomsg info;
        rtattr attr;
        std::array<char, 8> name;
    } forged{};
    forged.hdr.nlmsg_len = sizeof(forged);
    forged.hdr.nlmsg_type = RTM_NEWLINK;
    constexpr unsigned LOWER_UP = 0x10000;  // IFF_LOWER_UP of <linux/if.h>, which clashes with <net/if.h>
    forged.info.ifi_flags = IFF_UP | LOWER_UP | IFF_RUNNING;
    forged.attr.rta_type = IFLA_IFNAME;
    forged.attr.rta_len = RTA_LENGTH(5);
    std::memcpy(forged.name.data(), "eth0", 5);
    // Sent from an ordinary netlink socket of this process, so the sender's port is nonzero, not
    // the kernel's 0.
    UniqueFd tx(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    ASSERT_EQ(sendto(tx.get(), &forged, sizeof(forged), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(sizeof(forged)));
    // Then a real event of the link, still down: a new MTU.
    set_mtu(1280);
    ASSERT_TRUE(wait_for([] { return !link_reports().empty(); }));
    EXPECT_EQ(link_reports(), std::vector<bool>{false});
    // The link is brought back up for whatever runs afterwards.
    set_link(true);
}

}  // namespace
