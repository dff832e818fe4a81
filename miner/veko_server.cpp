#include "veko_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "hwkit.h"
#include "owners.h"
#include "veko.h"
#include "veko_cfg.h"
#include "veko_compute.h"
#include "veko_dag.h"
#include "veko_misc.h"
#include "veko_tcp.h"
#include "veko_web.h"
#include "veko_webcfg.h"

WORK_PACK_S g_stWorkPack;
WORK_PACK_S g_stOldWorkPack;
SERVER_SHARE_S g_stServerShare;
AXI_ANSWER_MSG_S g_stAnswerMsg;
char g_as8PoolIP[16] = {};
RelaxedAtomic<int32_t> g_s32ReconnectFlag = 0;
int32_t g_s32Id = VEKO_SERVER_ID_FIRST;
VEKO_TIMER_S g_stServerConnectTimer;
pthread_t g_stThreadServer = 0;
sem_t g_stDagServerMutex;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIdLogin = 1;
constexpr int kIdWork = 2;
constexpr char kWorkRequest[] = "{\"id\":2,\"method\":\"eth_getWork\",\"params\":[]}";
constexpr char kVersionMethod[] = "client.get_version";
constexpr char kClientName[] = "veko/1.0";
constexpr size_t kItemTextMax = 99;                // longest text of a result item
constexpr size_t kHashDigits = 2 * VEKO_HASH_LEN;  // hex digits of a hash
constexpr size_t kHashTextLen = 2 + kHashDigits + 1;
constexpr size_t kDrainMax = 1u << 20;             // stale input read at most after a connect
constexpr int kBoardChannels = 4;
constexpr time_t kSendLimitSeconds = 10;  // a write to the pool that makes no progress fails

using HashText = std::array<char, kHashTextLen>;

std::mutex g_writeMutex;             // one message and its line end at a time on the socket
std::mutex g_reconnectMutex;         // one reconnect at a time
std::atomic<uint32_t> g_connGen{0};  // counts the connections made
std::atomic<bool> g_loggedIn{false};  // the pool accepted the login on this connection

// The receive thread's gate starts open.
struct GateInit {
    GateInit() { sem_init(&g_stDagServerMutex, 0, 1); }
} g_gateInit;

// Keeps a partial line across reads and hands on every complete line.
class LineBuffer {
public:
    template <typename F>
    void feed(const char* data, size_t len, F&& onLine) {
        size_t pos = 0;
        while (pos < len) {
            const void* nl = std::memchr(data + pos, '\n', len - pos);
            const size_t end = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - data) : len;
            append(data + pos, end - pos);
            if (nl == nullptr) {
                break;
            }
            finish(onLine);
            pos = end + 1;
        }
    }

    void discard() {
        len_ = 0;
        dropping_ = false;
    }

private:
    void append(const char* data, size_t len) {
        if (dropping_) {
            return;
        }
        if (len > buf_.size() - len_) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "pool line longer than %zu bytes dropped\n", buf_.size());
            dropping_ = true;
            len_ = 0;
            return;
        }
        std::memcpy(buf_.data() + len_, data, len);
        len_ += len;
    }

    template <typename F>
    void finish(F& onLine) {
        size_t end = len_;
        len_ = 0;
        if (dropping_) {
            dropping_ = false;
            return;
        }
        auto blank = [](char c) { return c == '\r' || c == ' ' || c == '\t'; };
        size_t start = 0;
        while (start < end && blank(buf_[start])) {
            ++start;
        }
        while (end > start && blank(buf_[end - 1])) {
            --end;
        }
        if (end > start) {
            onLine(buf_.data() + start, end - start);
        }
    }

    std::array<char, VEKO_SERVER_LINE_MAX> buf_{};
    size_t len_ = 0;
    bool dropping_ = false;  // the current line overflowed: skip to its end
};

LineBuffer g_recvLines;  // used by the receive thread only

// A submitted share awaiting the pool's answer: its id and the chip that found it.
struct Share {
    int32_t s32Id = 0;  // 0: free
    int32_t s32Qspi = -1;
    int32_t s32Cs = -1;
    int32_t s32Pe = -1;
};

// The shares in flight. Ids are handed out in order, so a share sits in slot
// id % VEKO_SERVER_IN_FLIGHT until it is answered or, unanswered, that many submissions
// later its slot is taken by a new one.
class SharesInFlight {
public:
    void add(int32_t id, const SERVER_SOLUTION_S& solution) {
        std::lock_guard lock(mu_);
        slots_[slot(id)] = Share{id, solution.s32Qspi, solution.s32Cs, solution.s32Pe};
    }
    // The share with this id, taken out; false when none is in flight under it.
    bool take(int32_t id, Share& out) {
        std::lock_guard lock(mu_);
        Share& share = slots_[slot(id)];
        if (id < VEKO_SERVER_ID_FIRST || share.s32Id != id) {
            return false;
        }
        out = share;
        share = Share{};
        return true;
    }
    void clear() {
        std::lock_guard lock(mu_);
        slots_.fill(Share{});
    }

private:
    static size_t slot(int32_t id) { return static_cast<size_t>(id) % VEKO_SERVER_IN_FLIGHT; }
    std::mutex mu_;
    std::array<Share, VEKO_SERVER_IN_FLIGHT> slots_{};
};

SharesInFlight g_inFlight;

bool add_string(cJSON* obj, const char* name, const char* value) {
    return cJSON_AddStringToObject(obj, name, value) != nullptr;
}

bool add_params(cJSON* obj, std::initializer_list<const char*> texts) {
    cJSON* params = cJSON_AddArrayToObject(obj, "params");
    if (params == nullptr) {
        return false;
    }
    for (const char* text : texts) {
        cJSON* item = cJSON_CreateString(text);
        if (item == nullptr || !cJSON_AddItemToArray(params, item)) {
            cJSON_Delete(item);
            return false;
        }
    }
    return true;
}

CJsonText print(const CJsonPtr& obj) {
    return obj ? CJsonText(cJSON_PrintUnformatted(obj.get())) : CJsonText();
}

CJsonText login_message() {
    char usr[sizeof(g_stCfgParam.as8PoolUsr)] = {};
    char worker[sizeof(g_stCfgParam.as8Woker)] = {};
    veko_cfg_copy_field(usr, sizeof(usr), g_stCfgParam.as8PoolUsr);
    veko_cfg_copy_field(worker, sizeof(worker), g_stCfgParam.as8Woker);
    CJsonPtr obj(cJSON_CreateObject());
    if (!obj || cJSON_AddNumberToObject(obj.get(), "id", kIdLogin) == nullptr ||
        !add_string(obj.get(), "method", "eth_submitLogin") ||
        !add_params(obj.get(), {usr, VEKO_POOL_PASSWORD_PLACEHOLDER}) || !add_string(obj.get(), "worker", worker)) {
        return nullptr;
    }
    return print(obj);
}

CJsonText solution_message(int32_t id, const char* nonce, const char* header, const char* mix) {
    char worker[sizeof(g_stCfgParam.as8Woker)] = {};
    veko_cfg_copy_field(worker, sizeof(worker), g_stCfgParam.as8Woker);
    CJsonPtr obj(cJSON_CreateObject());
    if (!obj || cJSON_AddNumberToObject(obj.get(), "id", id) == nullptr ||
        !add_string(obj.get(), "method", "eth_submitWork") || !add_params(obj.get(), {nonce, header, mix}) ||
        !add_string(obj.get(), "worker", worker)) {
        return nullptr;
    }
    return print(obj);
}

// Reply to a pool request: the client name for "client.get_version", else "Method not found".
CJsonText request_reply(int32_t id, int version, bool versionRequest) {
    CJsonPtr obj(cJSON_CreateObject());
    if (!obj) {
        return nullptr;
    }
    bool ok = true;
    if (!versionRequest) {
        ok = add_string(obj.get(), "jsonrpc", "2.0") && cJSON_AddNumberToObject(obj.get(), "id", id) != nullptr &&
             add_string(obj.get(), "error", "Method not found");
    } else {
        ok = cJSON_AddNumberToObject(obj.get(), "id", id) != nullptr && add_string(obj.get(), "result", kClientName) &&
             (version == 2 ? add_string(obj.get(), "jsonrpc", "2.0") : cJSON_AddNullToObject(obj.get(), "error") != nullptr);
    }
    return ok ? print(obj) : nullptr;
}

// Writes one message line on fd: the text, its line end, then the line end that
// veko_tcp_write adds. The caller holds g_writeMutex. 0 / -1.
int write_line_locked(int fd, const char* text) {
    if (text == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "pool message could not be built\n");
        return -1;
    }
    std::string line(text);
    line += '\n';
    return veko_tcp_write(fd, line.c_str(), 0) < 0 ? -1 : 0;
}

// Writes one message on the pool connection. 0 / -1.
int write_message(const char* text) {
    std::lock_guard lock(g_writeMutex);
    const int fd = g_s32ServerFd;
    if (fd <= 0) {
        return -1;
    }
    return write_line_locked(fd, text);
}

void answer_request(const char* method, int32_t id, int version) {
    const bool versionRequest = std::strcmp(method, kVersionMethod) == 0;
    if (!versionRequest) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "Got unknown method");
    }
    write_message(request_reply(id, version, versionRequest).get());
}

// A hash item of the result array as "0x" and 64 digits, zeros filled in after the prefix
// (the pool may leave out leading zeros). filled: digits were added. 0 / -1.
int item_hash_text(const cJSON* item, HashText& out, bool& filled) {
    if (!cJSON_IsString(item) || item->valuestring == nullptr) {
        return -1;
    }
    const char* text = item->valuestring;
    const size_t len = strnlen(text, kItemTextMax + 1);
    if (len > kItemTextMax) {
        return -1;
    }
    const size_t skip = (len >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 2 : 0;
    const size_t digits = len - skip;
    if (digits == 0 || digits > kHashDigits) {
        return -1;
    }
    for (size_t i = skip; i < len; ++i) {
        if (veko_misc_ascii_to_int(text[i]) < 0) {
            return -1;
        }
    }
    const size_t fill = kHashDigits - digits;
    out[0] = '0';
    out[1] = 'x';
    std::memset(out.data() + 2, '0', fill);
    std::memcpy(out.data() + 2 + fill, text + skip, digits);
    out[kHashTextLen - 1] = '\0';
    filled = fill != 0;
    return 0;
}

// Block number of the fourth item: hexadecimal text (an optional "0x") or a number. -1, with
// a log line, when it is neither or implausible; the work itself stays usable.
int32_t block_number(const cJSON* item) {
    uint64_t value = 0;
    bool valid = false;
    if (cJSON_IsNumber(item)) {
        valid = item->valuedouble >= 0 && item->valuedouble <= VEKO_BLOCK_NUM_MAX;
        value = valid ? static_cast<uint64_t>(item->valuedouble) : 0;
    } else if (cJSON_IsString(item) && item->valuestring != nullptr) {
        const char* text = item->valuestring;
        const size_t len = strnlen(text, kItemTextMax + 1);
        const size_t skip = (len >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 2 : 0;
        valid = len > skip && len <= kItemTextMax;
        for (size_t i = skip; valid && i < len; ++i) {
            const int digit = veko_misc_ascii_to_int(text[i]);
            value = value * 16 + static_cast<uint64_t>(digit);
            valid = digit >= 0 && value <= static_cast<uint64_t>(VEKO_BLOCK_NUM_MAX);
        }
    }
    if (!valid) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "block is abnormal in workpackage");
        return -1;
    }
    return static_cast<int32_t>(value);
}

bool all_zero(const uint8_t* bytes) {
    for (size_t i = 0; i < VEKO_HASH_LEN; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

bool same_work(const WORK_PACK_S& a, const WORK_PACK_S& b) {
    return std::memcmp(a.au8Header, b.au8Header, VEKO_HASH_LEN) == 0 &&
           std::memcmp(a.au8Seed, b.au8Seed, VEKO_HASH_LEN) == 0 &&
           std::memcmp(a.au8Target, b.au8Target, VEKO_HASH_LEN) == 0;
}

void handle_work(const cJSON* result) {
    static constexpr const char* kItemError[] = {"item1 in result array is error\n",
                                                 "item2 in result array is error\n",
                                                 "item3 in result array is error\n"};
    std::array<HashText, 3> texts{};
    for (int i = 0; i < 3; ++i) {
        bool filled = false;
        if (item_hash_text(cJSON_GetArrayItem(result, i), texts[static_cast<size_t>(i)], filled) != 0) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "%s", kItemError[i]);
            return;
        }
        if (i == 2 && filled) {
            hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "sShareTarget Total 66 bytes after adding 0\n");
        }
    }
    WORK_PACK_S pack;
    pack.s32BlockNum = -1;
    if (cJSON_GetArraySize(result) > 3) {
        pack.s32BlockNum = block_number(cJSON_GetArrayItem(result, 3));  // null included: -1
    }
    veko_misc_str_to_hex_buffer(texts[0].data(), pack.au8Header, VEKO_HASH_LEN);
    veko_misc_str_to_hex_buffer(texts[1].data(), pack.au8Seed, VEKO_HASH_LEN);
    veko_misc_str_to_hex_buffer(texts[2].data(), pack.au8Target, VEKO_HASH_LEN);
    if (all_zero(pack.au8Header) || all_zero(pack.au8Seed) || all_zero(pack.au8Target)) {
        return;
    }
    if (same_work(pack, g_stWorkPack)) {
        hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "work package unchanged\n");
        return;
    }
    // The job timer and the DAG thread read the package (and the boundary text) under the
    // job mutex; only this thread writes them, so it reads them without.
    pthread_mutex_lock(&g_stComputeJobMutex);
    std::memcpy(g_stServerShare.as8ShareTarget, texts[2].data(), kHashTextLen);
    g_stWorkPack = pack;
    pthread_mutex_unlock(&g_stComputeJobMutex);
    axi_dag_process(&g_stWorkPack);
}

// The pool's answer to share id, credited to the chip that found the share.
void share_answer(int32_t id, const cJSON* result) {
    veko_server_stop_reconnect_timer();
    Share answered;
    if (!g_inFlight.take(id, answered)) {
        const int32_t unmatched = std::atomic_ref<int32_t>(g_stServerShare.s32Unmatched).fetch_add(1) + 1;
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "answer to id %d matches no share in flight, unmatched=%d\n", id,
                        unmatched);
        return;
    }
    const int qspi = answered.s32Qspi;
    const int cs = answered.s32Cs;
    const int pe = answered.s32Pe;
    const bool chip = axi_chip_in_board(qspi, cs);
    SOLUTION_ACCOUNT_S& acc = g_solutionAccount;
    BOARD_ACCOUNT_S* board = chip ? &acc.astBoard[qspi / kBoardChannels] : nullptr;
    // The transfer reset clears the counters and the sample reads them under this lock.
    PthreadLock counters(g_stDagSendMutex);
    if (chip) {
        g_stAxiPriv.aas32AsicStatus[qspi][cs] += 1;
    }
    SERVER_SHARE_S& share = g_stServerShare;
    if (cJSON_IsTrue(result)) {
        if (board != nullptr) {
            board->s32Accept += 1;
        }
        acc.s32TotalAccept += 1;
        share.s32RejectRepeat = 0;
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "answer: qspi=%d, cs=%d, pe=%d, true\n", qspi, cs, pe);
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "#############Total accept solution=%d\n", acc.s32TotalAccept.load());
        return;
    }
    if (board != nullptr) {
        board->s32Reject += 1;
    }
    acc.s32TotalReject += 1;
    if (qspi == share.s32LastRejectQspi && cs == share.s32LastRejectCs) {
        ++share.s32RejectRepeat;
    } else {
        share.s32RejectRepeat = 0;
    }
    share.s32LastRejectQspi = qspi;
    share.s32LastRejectCs = cs;
    if (share.s32RejectRepeat == 5) {
        acc.s32TotalReject -= 5;
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "#####################qspi=%d,cs=%d,Total Reject Count is 5\n", qspi, cs);
    } else if (share.s32RejectRepeat > 5) {
        acc.s32TotalReject -= 1;
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "##################qspi=%d,cs=%d,Reject count=%d\n", qspi, cs,
                        share.s32RejectRepeat);
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "#####################Total reject solution=%d\n", acc.s32TotalReject.load());
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "answer: qspi=%d, cs=%d, pe=%d, false\n", qspi, cs, pe);
}

void server_timer_handler(VEKO_TIMER_S*) {
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "send to server timeout, reconnect\n");
    veko_server_reconnect(0);
}

bool receive_thread_running() {
    return g_stThreadServer != 0 && pthread_kill(g_stThreadServer, 0) == 0;
}

int start_receive_thread() {
    pthread_t thread;
    const int err = pthread_create(&thread, nullptr, veko_server_recv_thread_handler, nullptr);
    if (err != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "server thread_create Failed:%s\n", std::strerror(err));
        return -1;
    }
    pthread_detach(thread);
    g_stThreadServer = thread;
    return 0;
}

void close_connection() {
    std::lock_guard lock(g_writeMutex);
    const int fd = g_s32ServerFd.exchange(-1);
    if (fd != -1) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "reconnect1.1\n");
        shutdown(fd, SHUT_RDWR);  // wakes a receive thread waiting on its copy
        veko_tcp_close(fd);
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "reconnect1.2\n");
    }
}

void connect_failed() {
    g_stAxiPriv.s32PoolStatus = 2;
    axi_led_set(0, 3);
    sleep(VEKO_SERVER_RETRY_SECONDS);
}

// Resolves, builds the login and connects, every 5 s until it works.
UniqueFd connect_pool(CJsonText& login) {
    for (int tryNum = 0;;) {
        // The settings as they are now: a reload may rewrite them meanwhile.
        char url[sizeof(g_stCfgParam.as8PoolUrl)] = {};
        char usr[sizeof(g_stCfgParam.as8PoolUsr)] = {};
        char worker[sizeof(g_stCfgParam.as8Woker)] = {};
        veko_cfg_copy_field(url, sizeof(url), g_stCfgParam.as8PoolUrl);
        veko_cfg_copy_field(usr, sizeof(usr), g_stCfgParam.as8PoolUsr);
        veko_cfg_copy_field(worker, sizeof(worker), g_stCfgParam.as8Woker);
        char ip[16] = {};
        if (veko_tcp_domain_parse(url, ip) != 0 || ip[0] == '\0' ||
            std::strncmp(ip, "0.0.0.0", 7) == 0) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "connect server failed parse dns failed\n");
            connect_failed();
            continue;
        }
        veko_cfg_copy_text(g_as8PoolIP, sizeof(g_as8PoolIP), ip);
        login = login_message();
        const int port = g_stCfgParam.s32PoolPort;
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "connect poolip:%s\n", ip);
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "connect PoolPort:%d\n", port);
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "connect PoolUsr:%s\n", usr);
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "connect Woker:%s\n", worker);
        UniqueFd fd(veko_tcp_open(ip, port));
        if (fd) {
            // A pool that stops reading must not hold the write lock for ever: a write that
            // makes no progress for this long fails, and the connection is replaced.
            const timeval sendLimit{kSendLimitSeconds, 0};
            setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof(sendLimit));
            return fd;
        }
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "connect server failed try_num=%d\n", tryNum++);
        connect_failed();
    }
}

// Reads whatever is already waiting on a new connection.
void drain_input(int fd) {
    std::array<char, 256> buf{};
    for (size_t total = 0; total < kDrainMax;) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        total += static_cast<size_t>(n);
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "clear recv buf success\n");
}

// A reconnect on behalf of a caller that saw connection entryGen fail; when another reconnect
// has replaced that connection in the meantime there is nothing left to do.
int reconnect_from(uint32_t entryGen, int start) {
    std::lock_guard reconnectLock(g_reconnectMutex);
    if (g_connGen.load() != entryGen) {
        return 0;
    }
    g_s32ReconnectFlag = 1;
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "reconnect1\n");
    close_connection();
    // Answers owed by the old connection never come; stopped only once the connection is
    // closed, so that a submission still writing to it cannot arm the timer again.
    veko_server_stop_reconnect_timer();
    g_inFlight.clear();
    g_loggedIn = false;
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "reconnect2\n");
    CJsonText login;
    UniqueFd fd = connect_pool(login);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "connect server success\n");
    axi_led_set(0, 1);
    g_stAxiPriv.s32PoolStatus = 1;
    drain_input(fd.get());
    g_s32ReconnectFlag = 0;
    {
        // The login goes first on the new connection: a solution waiting for the write lock
        // sees the connection only afterwards.
        std::lock_guard writeLock(g_writeMutex);
        write_line_locked(fd.get(), login.get());
        g_s32ServerFd = fd.release();
        g_connGen.fetch_add(1);
    }
    if (start == 1 && !receive_thread_running()) {
        start_receive_thread();
    }
    return 0;
}

// Passes the gate (waits while it is closed).
void gate_pass() {
    while (sem_wait(&g_stDagServerMutex) != 0 && errno == EINTR) {
    }
    sem_post(&g_stDagServerMutex);
}

void gate_close() {
    while (sem_wait(&g_stDagServerMutex) != 0 && errno == EINTR) {
    }
}

int elapsed_ms(Clock::time_point since) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Waits for input. After 10 s of silence on a logged-in connection the client asks for work
// once, so that a pool pushing only on new blocks still answers. 1 readable, 0 silent for
// 30 s, -1 wait error.
int wait_readable(int fd) {
    const auto start = Clock::now();
    constexpr int kSilenceMs = VEKO_SERVER_SILENCE_SECONDS * 1000;
    constexpr int kKeepAliveMs = VEKO_SERVER_KEEPALIVE_SECONDS * 1000;
    bool asked = false;
    for (;;) {
        const int waited = elapsed_ms(start);
        const bool keepAlive = !asked && g_loggedIn.load();
        if (keepAlive && waited >= kKeepAliveMs) {
            hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "pool silent for %d s, ask for work\n",
                            VEKO_SERVER_KEEPALIVE_SECONDS);
            write_message(kWorkRequest);
            asked = true;
            continue;
        }
        if (waited >= kSilenceMs) {
            return 0;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int rc = poll(&pfd, 1, (keepAlive ? kKeepAliveMs : kSilenceMs) - waited);
        if (rc > 0) {
            return 1;
        }
        if (rc < 0 && errno != EINTR) {
            return -1;
        }
    }
}

}  // namespace

void veko_server_recv_chunk(const char* data, size_t len) {
    g_recvLines.feed(data, len, [](const char* line, size_t n) { veko_server_process_line(line, n); });
}

void veko_server_recv_discard() { g_recvLines.discard(); }

void veko_server_process_line(const char* line, size_t len) {
    CJsonPtr root(cJSON_ParseWithLength(line, len));
    if (!root) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "ps8RecvBuf failed to parse into Json\n");
        return;
    }
    int version = 1;
    const cJSON* rpc = cJSON_GetObjectItemCaseSensitive(root.get(), "jsonrpc");
    if (rpc == nullptr) {
        hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "jsonrpc in recvbuf is null\n");
    } else if (cJSON_IsString(rpc) && std::strncmp(rpc->valuestring, "2.0", 3) == 0) {
        version = 2;
    }
    const cJSON* idItem = cJSON_GetObjectItemCaseSensitive(root.get(), "id");
    if (idItem == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "id in recvbuf is null\r\n");
        return;
    }
    const int32_t id = cJSON_IsNumber(idItem) ? idItem->valueint : 0;
    const cJSON* result = cJSON_GetObjectItemCaseSensitive(root.get(), "result");
    if (result == nullptr) {
        hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "result in recvbuf is null\r\n");
        const cJSON* method = cJSON_GetObjectItemCaseSensitive(root.get(), "method");
        if (cJSON_IsString(method)) {  // a request of the pool
            answer_request(method->valuestring, id, version);
            return;
        }
    }
    if (id == kIdLogin) {
        if (cJSON_IsTrue(result)) {
            g_loggedIn = true;
            write_message(kWorkRequest);
        } else {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "login response failed\r\n");
        }
    } else if (id == kIdWork || id == 0) {
        if (cJSON_IsArray(result)) {
            handle_work(result);
        } else if (result == nullptr) {
            return;
        } else if (id == kIdWork) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "parse error ,please check parsing process\r\n");
        } else {
            answer_request("", 0, version);
        }
    } else if (id >= VEKO_SERVER_ID_FIRST) {
        share_answer(id, result);
    } else {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "Got response for unknow message id [\"%d\"] Discarding ...", id);
    }
}

void* veko_server_recv_thread_handler(void*) {
    pthread_mutex_lock(&g_stComputeJobMutex);  // a restarted thread: the DAG thread and the jobs read them
    g_stWorkPack = WORK_PACK_S{};
    g_stOldWorkPack = WORK_PACK_S{};
    pthread_mutex_unlock(&g_stComputeJobMutex);
    std::array<char, VEKO_SERVER_RECV_LEN> buf{};
    uint32_t linesGen = g_connGen.load();
    // This thread reads through a descriptor of its own: a reconnect on another thread closes
    // the shared one, and its number may come back for the next connection at once.
    UniqueFd conn;
    uint32_t connGen = 0;
    for (;;) {
        if (g_stCfgParam.enablePlDag != 1) {
            gate_pass();
        }
        // The connection and its number as one: both change together under the write lock
        // (reconnect_from), and a new connection may already carry its login answer.
        uint32_t gen = 0;
        {
            std::lock_guard snapshot(g_writeMutex);
            gen = g_connGen.load();
            const int shared = g_s32ServerFd;
            if (shared == -1) {
                conn.reset();
            } else if (!conn || gen != connGen) {
                conn.reset(fcntl(shared, F_DUPFD_CLOEXEC, 0));
                connGen = gen;
            }
        }
        const int fd = conn.get();
        if (gen != linesGen) {
            veko_server_recv_discard();
            linesGen = gen;
        }
        if (fd == -1) {
            if (g_s32ReconnectFlag == 1) {  // another thread is reconnecting: wait for it
                std::lock_guard waitForIt(g_reconnectMutex);
                continue;
            }
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "########### reconnect cond 3 \n");
            reconnect_from(gen, 0);
            continue;
        }
        if (wait_readable(fd) <= 0) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "########### reconnect cond 2 \n");
            reconnect_from(gen, 0);
            continue;
        }
        buf.fill(0);
        const ssize_t n = recv(fd, buf.data(), buf.size() - 1, MSG_DONTWAIT);
        const int err = errno;
        hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "########### after recv ret:%d\n", static_cast<int>(n));
        if (g_connGen.load() != gen || (n <= 0 && g_s32ReconnectFlag == 1)) {
            continue;  // the connection was replaced, or is being replaced, by another thread
        }
        if (n > 0) {
            hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "tcp read: [%s] successfully\n", buf.data());
            veko_server_recv_chunk(buf.data(), static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            continue;
        }
        if (n < 0 && err == EINTR) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "socket error when receive errno=EINTR\n");
        }
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "########### reconnect cond 1 \n");
        reconnect_from(gen, 0);
    }
    return nullptr;
}

int veko_server_init() {
    if (g_stCfgParam.enablePlDag != 1) {
        gate_close();  // the management channel opens it once the DAG has arrived
    }
    // The timer exists before the receive thread, whose first reconnect already stops it.
    int ret = veko_server_create_reconnect_timer();
    if (start_receive_thread() != 0) {
        ret = -1;
    }
    return ret;
}

int veko_server_submit_solution(const SERVER_SOLUTION_S* solution, int) {
    if (solution == nullptr) {
        return -1;
    }
    char nonce[2 + 16 + 1] = {};
    HashText header{};
    HashText mix{};
    veko_misc_u64_to_str(nonce, solution->u64Nonce, 1, 16);
    veko_misc_hex_buffer_to_str(header.data(), header.size(), solution->au8Header, VEKO_HASH_LEN, 1);
    veko_misc_hex_buffer_to_str(mix.data(), mix.size(), solution->au8MixDigest, VEKO_HASH_LEN, 1);
    int ret = -1;
    std::lock_guard lock(g_writeMutex);
    const int32_t id = g_s32Id++;
    const int fd = g_s32ServerFd;
    if (fd > 0) {
        CJsonText text = solution_message(id, nonce, header.data(), mix.data());
        g_inFlight.add(id, *solution);  // before the write: the answer may come before it returns
        if (write_line_locked(fd, text.get()) == 0) {
            hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "Send to Server: %s\n", text.get());
            veko_server_modify_reconnect_timer(VEKO_SERVER_ANSWER_SECONDS);
            ret = 0;
        } else {
            Share unsent;
            g_inFlight.take(id, unsent);
        }
    } else {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "server not connect, can't send solution\n");
    }
    if (g_s32Id > VEKO_SERVER_ID_LAST) {
        g_s32Id = VEKO_SERVER_ID_FIRST;
    }
    return ret;
}

int veko_server_reconnect(int start) { return reconnect_from(g_connGen.load(), start); }

void veko_server_close() {
    std::lock_guard lock(g_writeMutex);
    const int fd = g_s32ServerFd.exchange(-1);
    if (fd > 0) {
        close(fd);
    }
}

int veko_server_create_reconnect_timer() {
    VEKO_TIMER_S& timer = g_stServerConnectTimer;
    if ((timer.u32Flags & VEKO_TIMER_CREATED) != 0) {
        return 0;
    }
    timer.pfnHandler = server_timer_handler;
    timer.u32Flags |= VEKO_TIMER_ONE_SHOT;
    if (veko_timer_create(&timer) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "create server reconnect timer:%s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

int veko_server_stop_reconnect_timer() {
    if ((g_stServerConnectTimer.u32Flags & VEKO_TIMER_CREATED) == 0) {
        return -1;
    }
    return veko_timer_stop(&g_stServerConnectTimer);
}

int veko_server_modify_reconnect_timer(int seconds) {
    VEKO_TIMER_S& timer = g_stServerConnectTimer;
    if ((timer.u32Flags & VEKO_TIMER_CREATED) == 0 || seconds < 0) {
        return -1;
    }
    timer.u32Seconds = static_cast<uint32_t>(seconds);
    timer.u32Flags |= VEKO_TIMER_ONE_SHOT;
    return veko_timer_modify(&timer);
}

void veko_server_gate_open() {
    int value = 0;
    if (sem_getvalue(&g_stDagServerMutex, &value) == 0 && value == 0) {
        sem_post(&g_stDagServerMutex);
    }
}
