/*
 * Receives the driver's answers over a netlink socket and acts on them. axi_netlink_init opens and
 * binds the socket into g_s32NetlinkFd and starts a detached thread that loops on
 * axi_netlink_recv_message, which checks sender and header, and axi_netlink_process_message, which
 * acts by message type. A nonce answer is submitted as a solution and timed in a per-chip ring;
 * answers arriving too close together abort the chip and call axi_exit. An interrupt-failure
 * message counts the stop in the persist file, aborts the chip or its whole channel, resets the
 * channel and calls axi_exit; axi_netlink_read_irq_fail reads those counts back into
 * g_stAxiPriv.aas32IrqFail.
 */
#include "veko_netlink.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "devseam.h"
#include "hwkit.h"
#include "netretry.h"
#include "owners.h"
#include "veko.h"
#include "veko_cfg.h"
#include "veko_compute.h"
#include "veko_qspi.h"
#include "veko_server.h"
#include "veko_timer.h"
#include "veko_webcfg.h"

int g_s32NetlinkFd = -1;
pthread_t g_stThreadNetlink;

namespace {

// Sizes of the header and the answer payload, bounding every copy into and out of the fixed
// buffers.
constexpr size_t kHeaderLen = sizeof(AXI_NL_HEADER_S);
constexpr size_t kMsgLen = sizeof(AXI_ANSWER_MSG_S);

// Answer timing per chip, reset when the receive thread starts and updated by
// axi_netlink_process_message.
NETLINK_RATE_S g_astRate[AXI_QSPI_NUM][AXI_CS_NUM];
int32_t g_s32QspiIdLast = -1;
int32_t g_s32QspiCsLast = -1;

// Copies the 32 bytes into eight words first so the bytes need no alignment; the words print in
// host byte order.
void log_words(const char* title, const uint8_t* bytes) {
    uint32_t words[8];
    std::memcpy(words, bytes, sizeof(words));
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "%s", title);
    for (uint32_t w : words) hwkit_log_print(HWKIT_LOG_DEBUG, 1, 0, "0x%x ", w);
    hwkit_log_print(HWKIT_LOG_DEBUG, 1, 0, "\n");
}

// Refresh is re-enabled for the chip, with the configured hiccupless setting, before the chip is
// aborted.
void abort_chip(int qspi, int cs) {
    axi_qspi_enable_refresh_one(g_stCfgParam.s32Hiccupless, qspi, cs);
    axi_qspi_abort_chip(qspi, cs);
}

// The driver's interrupts on (1) or off (0); only in interrupt mode.
void irq_switch(int enable) {
    // In poll mode (enablePoll nonzero) there are no interrupts to switch, so nothing is done.
    if (g_stCfgParam.enablePoll != 0) return;
    if (axi_qspi_set_int(enable) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0,
                        enable != 0 ? "irq fail enable interrupt failed:%s\n" : "irq fail disable interrupt failed:%s\n",
                        std::strerror(errno));
    }
}

// The object of an open persist file (at most VEKO_PERSIST_MAX bytes); null when it does
// not parse.
CJsonPtr parse_persist(FILE* fp) {
    // One byte more than the read limit leaves room for the NUL; a longer file is read only up to
    // VEKO_PERSIST_MAX bytes.
    std::array<char, VEKO_PERSIST_MAX + 1> text{};
    const size_t n = std::fread(text.data(), 1, VEKO_PERSIST_MAX, fp);
    text[n] = '\0';
    CJsonPtr root(cJSON_Parse(text.data()));
    // A text whose top level is not an object, such as an array, is treated like one that does not
    // parse.
    if (root && !cJSON_IsObject(root.get())) root.reset();
    if (!root) hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "persist.json does not parse\n");
    return root;
}

// The persist file's object: the file's text, or an empty object when it cannot be read;
// null when the text does not parse.
CJsonPtr load_persist() {
    // A missing or unreadable file gives an empty object, so the first recorded failure starts a
    // new file; only a file that exists but does not parse gives null.
    FilePtr fp(std::fopen(VEKO_PERSIST_FILE, "r"));
    if (!fp) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open %s file failed0\n", VEKO_PERSIST_FILE);
        return CJsonPtr(cJSON_CreateObject());
    }
    return parse_persist(fp.get());
}

// Marks the chips of one persist member: "irq<channel>-<cs>" (cs 4: the whole channel)
// whose "abort" count is 1 or more. Other members are not ours and are skipped.
void mark_member(const cJSON* member) {
    int qspi = -1;
    int cs = -1;
    char name[32];
    // Printing the parsed numbers back with snprintf and comparing rejects names sscanf would
    // still take, such as "irq01-2" or "irq1-2x". cs may equal AXI_CS_NUM, naming the whole
    // channel.
    if (member->string == nullptr || std::sscanf(member->string, "irq%d-%d", &qspi, &cs) != 2 ||
        qspi < 0 || qspi >= AXI_QSPI_NUM || cs < 0 || cs > AXI_CS_NUM ||
        std::snprintf(name, sizeof(name), "irq%d-%d", qspi, cs) <= 0 || std::strcmp(name, member->string) != 0) {
        return;
    }
    const cJSON* abort = cJSON_GetObjectItemCaseSensitive(member, "abort");
    // Written as a negation so a NaN count is skipped too; counts below 1 leave the chip in.
    if (!cJSON_IsNumber(abort) || !(abort->valuedouble >= 1)) return;
    for (int c = 0; c < AXI_CS_NUM; ++c) {
        // A channel-wide member (cs == AXI_CS_NUM) marks every chip of the channel; otherwise only
        // the named chip is marked.
        if (cs != AXI_CS_NUM && c != cs) continue;
        g_stAxiPriv.aas32IrqFail[qspi][c] = 1;
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "qspi=%d, cs=%d stays out: interrupt failure recorded\n", qspi, c);
    }
}

// Adds one stop of the chip (or channel) to its "abort" count. 0 / -1.
int count_abort(cJSON* root, int qspi, int cs) {
    char name[32];
    // Same name format that mark_member parses back: qspi 1, cs 2 gives "irq1-2".
    std::snprintf(name, sizeof(name), "irq%d-%d", qspi, cs);
    cJSON* member = cJSON_GetObjectItemCaseSensitive(root, name);
    // A member of the wrong type is replaced, so a damaged entry is still counted, starting from
    // 0.
    if (member != nullptr && !cJSON_IsObject(member)) {
        cJSON_DeleteItemFromObjectCaseSensitive(root, name);
        member = nullptr;
    }
    if (member == nullptr) member = cJSON_AddObjectToObject(root, name);
    if (member == nullptr) return -1;
    cJSON* abort = cJSON_GetObjectItemCaseSensitive(member, "abort");
    if (abort != nullptr && !cJSON_IsNumber(abort)) {
        cJSON_DeleteItemFromObjectCaseSensitive(member, "abort");
        abort = nullptr;
    }
    // A new count starts at 0 and is raised to 1 below.
    if (abort == nullptr) abort = cJSON_AddNumberToObject(member, "abort", 0);
    if (abort == nullptr) return -1;
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "enter abort branch\n");
    cJSON_SetNumberValue(abort, abort->valuedouble + 1);
    return 0;
}

void write_persist(const cJSON* root) {
    CJsonText text(cJSON_Print(root));
    // If printing fails nothing is written and the old file stays as it was.
    if (!text) return;
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "default tmp setting:\n%s\n", text.get());
    // Replaced whole: a power cut while writing must not leave a file that no longer parses
    // (the counts would be lost and interrupt failures no longer handled).
    if (veko_cfg_write_file(VEKO_PERSIST_FILE, text.get(), std::strlen(text.get())) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open %s file failed1\n", VEKO_PERSIST_FILE);
    }
}

// Reached when one chip answers too often: the chip is aborted and axi_exit is called. If the
// previous recorded abort was of the same chip within NETLINK_ABORT_REPEAT_SECONDS, the chip is
// also recorded as an interrupt failure so it stays out.
[[noreturn]] void too_many_interrupts(int qspi, int cs) {
    hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "qspi=%d, cs=%d, too many interrupts\n", qspi, cs);
    abort_chip(qspi, cs);
    const long lTime = veko_timer_uptime_seconds();
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "lTime=%ld\n", lTime);
    int s32QspiSave = -1;
    int s32CsSave = -1;
    long lTimeLast = -1;
    axi_save_abort_analysis(&s32QspiSave, &s32CsSave, &lTimeLast);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "s32QspiSave=%d, s32CsSave=%d, lTimeLast=%ld\n", s32QspiSave, s32CsSave,
                    lTimeLast);
    // lTimeLast below 0 means no earlier abort was found. With this chip's last abort at uptime
    // 100, an abort at 100 + NETLINK_ABORT_REPEAT_SECONDS cuts it; one second later does not.
    if (lTimeLast >= 0 && lTime - lTimeLast <= NETLINK_ABORT_REPEAT_SECONDS && s32QspiSave == qspi && s32CsSave == cs) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "cut qspi=%d, cs%d\n", qspi, cs);
        axi_netlink_save_irq_fail(qspi, cs, 0);
    }
    axi_save_abort(qspi, cs);
    axi_netlink_clear_message();
    veko_save_scene();
    axi_exit(0);
}

}  // namespace

int axi_netlink_create_socket() { return seam_netlink_socket(NETLINK_AXI_RESULT); }

int axi_netlink_bind(int fd) { return seam_netlink_bind(fd, NETLINK_AXI_RESULT_PORT, 0); }

// The descriptor is stored in g_s32NetlinkFd before the thread starts, because the thread receives
// on it.
int axi_netlink_init() {
    const int fd = axi_netlink_create_socket();
    if (fd < 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "socket error!\n");
        return -1;
    }
    if (axi_netlink_bind(fd) != 0) {
        // On a bind failure the socket is closed and g_s32NetlinkFd keeps its earlier value.
        std::perror("bind");
        seam_close(fd);
        return -1;
    }
    g_s32NetlinkFd = fd;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached: the thread is never joined and runs its endless receive loop for as long as the
    // process lives.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int err = pthread_create(&g_stThreadNetlink, &attr, axi_netlink_recv_thread_handler, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "netlink thread_create Failed:%s\n", std::strerror(err));
        // pthread_create reports through its return value, so errno is set from it for callers
        // that read errno.
        errno = err;
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "axi_netlink_init success\n");
    return 0;
}

// Copies at most one answer's worth of payload and zero-fills the rest of msg, so a short payload
// leaves the missing fields 0. The return is the payload length named by the header, which callers
// check against the fields they need.
int axi_netlink_parse_message(const uint8_t* buf, size_t received, AXI_ANSWER_MSG_S* msg) {
    if (buf == nullptr || msg == nullptr) return -1;
    if (received < kHeaderLen) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "netlink message of %zu bytes dropped\n", received);
        return -1;
    }
    AXI_NL_HEADER_S hdr;
    std::memcpy(&hdr, buf, kHeaderLen);
    // The length field must cover at least the header and no more than was received; a header
    // claiming 200 bytes in a 64-byte datagram is dropped.
    if (hdr.u32Len < kHeaderLen || hdr.u32Len > received) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "netlink message length %u of %zu bytes received dropped\n",
                        hdr.u32Len, received);
        return -1;
    }
    const size_t payload = hdr.u32Len - kHeaderLen;
    *msg = AXI_ANSWER_MSG_S{};
    std::memcpy(msg, buf + kHeaderLen, payload < kMsgLen ? payload : kMsgLen);
    return static_cast<int>(payload);
}

int axi_netlink_recv_message(AXI_ANSWER_MSG_S* msg, int* len) {
    if (msg == nullptr || len == nullptr) return -1;
    std::array<uint8_t, NETLINK_AXI_RECV_BUF> buf{};
    uint32_t sender = 0;
    const ssize_t n = seam_netlink_recv_from(g_s32NetlinkFd, buf.data(), buf.size(), 0, &sender);
    // Return codes: -3 for a failed receive, -4 for a dropped message; the receive thread pauses
    // on -3 and goes straight on after -4.
    if (n <= 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "recvmsg error!\n");
        return -3;
    }
    if (sender != 0) return -4;  // only the driver speaks on this channel
    const int payload = axi_netlink_parse_message(buf.data(), static_cast<size_t>(n), msg);
    if (payload < 0) return -4;
    *len = payload;
    return 0;
}

int axi_netlink_send_message(int fd, const void* data, int len, uint32_t port, uint32_t groups) {
    if (data == nullptr || len < 0) return -1;
    // The payload must fit after the header in one buffer; -2 otherwise.
    if (static_cast<size_t>(len) > NETLINK_AXI_RECV_BUF - kHeaderLen) return -2;
    // The total is rounded up to a multiple of 4, the netlink alignment: a 13-byte total is sent
    // as 16, the padding being zero from the cleared buffer.
    const size_t total = (static_cast<size_t>(len) + kHeaderLen + 3) & ~static_cast<size_t>(3);
    std::array<uint8_t, NETLINK_AXI_RECV_BUF> buf{};
    AXI_NL_HEADER_S hdr;
    hdr.u32Len = static_cast<uint32_t>(total);
    // The header names NETLINK_AXI_RESULT_PORT as sender, the port axi_netlink_bind binds this
    // socket to.
    hdr.u32Pid = NETLINK_AXI_RESULT_PORT;
    std::memcpy(buf.data(), &hdr, kHeaderLen);
    std::memcpy(buf.data() + kHeaderLen, data, static_cast<size_t>(len));
    const ssize_t sent = seam_netlink_send(fd, buf.data(), total, port, groups);
    // A short send counts as a failure, not just a negative return.
    if (sent < static_cast<ssize_t>(total)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "send error!\n");
        return -3;
    }
    return 0;
}

int axi_netlink_clear_message() {
    if (g_s32NetlinkFd < 0) return -1;
    std::array<uint8_t, NETLINK_AXI_RECV_BUF> buf{};
    // Drains up to NETLINK_DRAIN_MAX queued messages without blocking and discards them, stopping
    // at the first failed receive, which includes an empty queue.
    for (int i = 0; i < NETLINK_DRAIN_MAX; ++i) {
        if (seam_netlink_recv(g_s32NetlinkFd, buf.data(), buf.size(), MSG_DONTWAIT) < 0) break;
        hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "recvmsg extra packet num=%d!\n", i + 1);
    }
    return 0;
}

int axi_netlink_read_irq_fail() {
    // All flags are cleared first, so with no file or an unparsable one every chip is in.
    for (auto& row : g_stAxiPriv.aas32IrqFail) {
        for (int32_t& v : row) v = 0;
    }
    FilePtr fp(std::fopen(VEKO_PERSIST_FILE, "r"));
    if (!fp) return 0;  // no interrupt failure recorded
    CJsonPtr root = parse_persist(fp.get());
    if (!root) return 0;
    const cJSON* member = nullptr;
    cJSON_ArrayForEach(member, root.get()) mark_member(member);
    return 0;
}

int axi_netlink_save_irq_fail(int qspi, int cs, int flag) {
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "netlink irq qspi=%d, cs=%d, flag=%d\n", qspi, cs, flag);
    // cs may be AXI_CS_NUM to name the whole channel.
    if (qspi < 0 || qspi >= AXI_QSPI_NUM || cs < 0 || cs > AXI_CS_NUM) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "netlink irq fail: error qspi and cs num (%d, %d)\n", qspi, cs);
        return -2;
    }
    // Interrupts are off while chips are aborted and the file rewritten, and queued messages are
    // discarded so answers from before the stop are not processed.
    irq_switch(0);
    axi_netlink_clear_message();
    CJsonPtr root = load_persist();
    bool counted = false;
    // With a persist file that does not parse, no chip is aborted and nothing is written.
    if (root) {
        hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "open persist.json success\n");
        counted = count_abort(root.get(), qspi, cs) == 0;
        if (cs == AXI_CS_NUM) {
            for (int c = 0; c < AXI_CS_NUM; ++c) abort_chip(qspi, c);
        } else {
            abort_chip(qspi, cs);
        }
        // The whole channel is reset even when a single chip was named.
        veko_qspi_reset_one(qspi);
        write_persist(root.get());
    }
    irq_switch(1);
    // axi_exit is reached only when the count was recorded; otherwise interrupts are back on and 0
    // is returned.
    if (!counted) return 0;
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "enter reset\n");
    veko_save_scene();
    axi_exit(0);
}

// The first call only records the time. Each later call stores the interval since the previous
// answer in the ring. The check starts once the ring's last slot holds a nonzero interval, i.e.
// after the ring has gone round; from then 1 means the last NETLINK_RING_LEN intervals sum to at
// most NETLINK_RING_MIN_SECONDS.
int axi_netlink_rate_update(NETLINK_RATE_S* rate, long t) {
    if (rate == nullptr) return 0;
    if (rate->lLastTime == 0) {
        rate->lLastTime = t;
        return 0;
    }
    rate->alRing[rate->s32Pos] = t - rate->lLastTime;
    rate->lLastTime = t;
    rate->s32Pos = (rate->s32Pos + 1) % NETLINK_RING_LEN;
    if (rate->alRing[NETLINK_RING_LEN - 1] == 0) return 0;
    long sum = 0;
    for (long v : rate->alRing) sum += v;
    return sum <= NETLINK_RING_MIN_SECONDS ? 1 : 0;
}

int axi_netlink_process_message(const AXI_ANSWER_MSG_S* msg, int len) {
    if (msg == nullptr) return -1;
    const int qspi = msg->s32QspiId;
    const int cs = msg->s32QspiCs;
    if (msg->u8Type == AXI_MSG_IRQ_FAIL) {
        // The chip is named by the channel and chip select words: a shorter message names none.
        if (len < static_cast<int>(offsetof(AXI_ANSWER_MSG_S, s32QspiCs) + sizeof(msg->s32QspiCs))) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "netlink interrupt failure of %d bytes dropped\n", len);
            return -1;
        }
        // Bad channel or chip numbers give -1 here; a counted failure calls axi_exit and does not
        // return.
        return axi_netlink_save_irq_fail(qspi, cs, 1) == 0 ? 0 : -1;
    }
    if (msg->u8Type != AXI_MSG_NONCE) return -1;
    // A nonce answer must carry the whole message; shorter ones are dropped before any field is
    // used.
    if (len < static_cast<int>(kMsgLen)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "netlink result of %d bytes dropped\n", len);
        return -1;
    }
    // Answers naming a chip not on a board are dropped.
    if (!axi_chip_in_board(qspi, cs)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "netlink result of qspi=%d, cs=%d dropped\n", qspi, cs);
        return -1;
    }
    // Wall-clock time goes to veko_compute_chip_answered, while the rate check uses uptime
    // seconds.
    const long now = std::time(nullptr);
    SERVER_SOLUTION_S sol;
    sol.u64Nonce = msg->u64Nonce;
    std::memcpy(sol.au8MixDigest, msg->au8MixDigest, sizeof(sol.au8MixDigest));
    std::memcpy(sol.au8Header, msg->au8Header, sizeof(sol.au8Header));
    sol.s32Qspi = qspi;
    sol.s32Cs = cs;
    sol.s32Pe = msg->s32Pe;
    // The solution is submitted before the rate check, so the answer that triggers
    // too_many_interrupts is still submitted.
    veko_server_submit_solution(&sol, 0);
    g_s32QspiIdLast = qspi;
    g_s32QspiCsLast = cs;
    if (axi_netlink_rate_update(&g_astRate[qspi][cs], veko_timer_uptime_seconds()) == 1) too_many_interrupts(qspi, cs);
    veko_compute_chip_answered(qspi, cs, now);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "answer qspi=%d, cs=%d, pe=%d\n", qspi, cs, msg->s32Pe);
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "nonce=0x%llx\n", static_cast<unsigned long long>(msg->u64Nonce));
    log_words("header:", msg->au8Header);
    log_words("mixhash:", msg->au8MixDigest);
    return 0;
}

void* axi_netlink_recv_thread_handler(void* /*arg*/) {
    // Rates start empty each time the thread starts.
    for (auto& row : g_astRate) {
        for (NETLINK_RATE_S& r : row) r = NETLINK_RATE_S{};
    }
    nethelp::RetryPause pause(nethelp::RECV_RETRY_FIRST_MS, nethelp::RECV_RETRY_MAX_MS);
    nethelp::LogThinner dropped;
    for (;;) {
        int len = 0;
        // g_stAnswerMsg is overwritten by every receive.
        const int rc = axi_netlink_recv_message(&g_stAnswerMsg, &len);
        // Dropped messages are logged only when dropped.count() returns true, and the loop goes on
        // at once without a pause.
        if (rc == -4) {
            if (dropped.count()) {
                hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "netlink messages dropped: %llu\n",
                                static_cast<unsigned long long>(dropped.total()));
            }
            continue;
        }
        // Receive errors wait through pause before the next try; a good message calls succeeded()
        // on it.
        if (rc != 0) {
            if (pause.failed()) {
                hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "recv netlink failed (%llu in a row)\n",
                                static_cast<unsigned long long>(pause.failures()));
            }
            pause.wait();
            continue;
        }
        pause.succeeded();
        axi_netlink_process_message(&g_stAnswerMsg, len);
    }
    return nullptr;
}
