// The board's IPv4 settings: the network record, its static backup and the network file
// /mnt/etc/page_network_params.json, with the fallback chain static -> DHCP -> default.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr const char* LUNET_NETWORK_FILE = "/mnt/etc/page_network_params.json";
constexpr const char* LUNET_DEFAULT_IP = "192.168.1.254";
constexpr size_t LUNET_CFG_FILE_MAX = 1023;  // bytes of the network file that are used
constexpr size_t LUNET_CFG_KEY_NUM = 7;
constexpr size_t LUNET_CFG_KEY_LEN = 8;

struct LUNET_NET_CFG_S {
    char as8Ip[16];
    char as8Mac[32];
    int32_t s32BroadPort;
    int32_t s32ToolPort;
    int32_t s32ThirdPort;
    char as8Gateway[16];
    char as8Netmask[16];
    char as8Dns1[16];
    char as8Dns2[16];
    char as8Netmode[16];
};

extern LUNET_NET_CFG_S g_stKeypadCfgParam;
extern LUNET_NET_CFG_S g_stKeypadCfgStatic;
extern char g_stCfgKey[LUNET_CFG_KEY_NUM][LUNET_CFG_KEY_LEN];

void lunet_cfg_init_network_key();
// Zeroes the text fields; the ports stay. 0 / -1.
int lunet_cfg_memset_st(LUNET_NET_CFG_S* pstCfg);
// Reads eth0 into the record (netmode left empty). 0 / -1.
int lunet_cfg_get_net();
// Applies the network file at boot. -1 when its text is unusable (the caller applies the
// default address), else 0.
int lunet_cfg_file_parse(const char* ps8CfgFilePath);
// Reads at most LUNET_CFG_FILE_MAX bytes of pstFile into ps8RdBuf (that size + 1), closes
// the file. 0 / -1.
int lunet_cfg_file_read(FILE* pstFile, char* ps8RdBuf);
// 0, -1 (text unusable), -2 (DHCP failed, default applied), -3 (static failed).
int lunet_cfg_parse_network(const char* ps8CfgFilePath, const char* ps8Text);
int lunet_cfg_parse_static_ip(const char* ps8CfgFilePath, const cJSON* cjsNetWork);
// DHCP with up to three attempts; on success the record and file say "dhcp". 0 / -1.
int lunet_cfg_set_default_dhcp(const char* ps8CfgFilePath);
// Restores the static backup. 0 / -1 (no backup).
int lunet_cfg_switch_static(const char* ps8CfgFilePath);
// Writes the record to the file (through a temporary file). 0 / -1.
int lunet_cfg_network_update(const char* ps8CfgFilePath);
// Logs the record's seven values after the heading.
void lunet_cfg_log_record(const char* ps8Heading);
// Copies a dotted quad from outside into dst (16 bytes); false when it is not one.
bool lunet_cfg_take_quad(char* dst, const char* src);
