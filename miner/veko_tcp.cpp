#include "veko_tcp.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hwkit.h"
#include "owners.h"
#include "veko_cfg.h"

namespace {

constexpr size_t kIpLen = 16;
constexpr size_t kMacLen = 18;

ifreq if_request(const char* ifname, size_t bound) {
    ifreq ifr{};
    veko_cfg_copy_text(ifr.ifr_name, bound, ifname);
    return ifr;
}

}  // namespace

int veko_tcp_get_mac(const char* ifname, char* mac) {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "ERROR get %s mac socket creat: %s", ifname,
                        std::strerror(errno));
        return -1;
    }
    ifreq ifr = if_request(ifname, IFNAMSIZ - 1);
    if (ioctl(fd.get(), SIOCGIFHWADDR, &ifr) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "ERROR get mac ioctl: %s", std::strerror(errno));
        return -1;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    std::snprintf(mac, kMacLen, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return 0;
}

int veko_tcp_get_ip(const char* ifname, char* ip) {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "ERROR get %s ip socket creat: %s", ifname,
                        std::strerror(errno));
        return -1;
    }
    ifreq ifr = if_request(ifname, IFNAMSIZ);
    if (ioctl(fd.get(), SIOCGIFADDR, &ifr) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "ERROR get ip ioctl: %s", std::strerror(errno));
        return -1;
    }
    sockaddr_in sin{};
    std::memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &sin.sin_addr, text, sizeof(text)) == nullptr) {
        return -1;
    }
    veko_cfg_copy_text(ip, kIpLen, text);
    return 0;
}

int veko_tcp_close_dhcp() {
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "try to close udhcpc process");
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "veko udhcpc -R -b -p /var/run/udhcpc.eth0.pid -i eth0");
    int rc = std::system("killall udhcpc -R -b -p /var/run/udhcpc.eth0.pid -i eth0");
    (void)rc;
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "kill udhcpc process finish");
    return 0;
}
