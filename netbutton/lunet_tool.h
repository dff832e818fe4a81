// The set-IP exchange with the PC tool: broadcast "setip" "yes", one connection on TCP
// port 6688, one message (waited for at most 10 s), the answer, and the tool's static
// settings applied. The answer is "success" for "not configure ip" and for settings of which
// at least one passed its checks (dotted quads that mean what the field needs: a host
// address, a contiguous netmask, a gateway inside the board's subnet), "failed" otherwise.
#pragma once

#include <cstddef>

constexpr size_t LUNET_TOOL_MSG_MAX = 1024;

extern int g_s32BroadFd;
extern int g_s32ToolFd;
extern int g_s32ToolAcceptFd;

// One exchange. 0, or -1 when no tool connected.
int lunet_set_ip_process();
int lunet_tool_init();
int lunet_tool_recv_handler();
int lunet_tool_dispatch_msg(const char* ps8Msg, int s32Len);
int lunet_tool_set_board_network(const char* ps8Msg);
int lunet_tool_only_recv();
int lunet_tool_print_unknown(const char* ps8Msg, int s32Len);
// Writes "success" (bSuccess) or "failed" to the connected tool. 0 / -1 without a tool.
int lunet_tool_send_responce(bool bSuccess);
int lunet_tool_wait_reconnect();
