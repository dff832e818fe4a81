// Latency of job dispatch and of results: a pool push of the loaded seed processed up to the
// driver's job request, against parsing the same line alone; a driver result message to the
// solution line on the pool socket, against printing such a line. Median and 99th percentile.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <string>
#include <vector>

#include "devseam.h"
#include "model.h"
#include "owners.h"
#include "pool_helpers.h"
#include "veko.h"
#include "veko_cfg.h"
#include "veko_dag.h"
#include "veko_misc.h"
#include "veko_netlink.h"
#include "veko_server.h"
#include "veko_web.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPushes = 5000;
bool g_failed = false;

std::string push_line(unsigned header, const std::string& seed) {
    return R"({"id":0,"jsonrpc":"2.0","result":[")" + pooltest::hash_text(header) + R"(",")" + seed +
           R"(","0x00000000)" + std::string(56, 'f') + R"(","0x7a121"]})";
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_PushToJobRequest(benchmark::State& state) {
    const std::string seed = pooltest::hash_text(1, 'b');
    std::vector<std::string> lines;
    for (int i = 0; i < 2 * kPushes; ++i) lines.push_back(push_line(static_cast<unsigned>(i + 1), seed));

    std::vector<double> parse;
    for (int i = 0; i < kPushes; ++i) {
        const std::string& l = lines[static_cast<size_t>(i)];
        const auto t0 = Clock::now();
        CJsonPtr root(cJSON_ParseWithLength(l.data(), l.size()));
        benchmark::DoNotOptimize(root.get());
        parse.push_back(micros(Clock::now() - t0));
    }

    // The seed's DAG is loaded: every package of it is a job.
    g_stAxiPriv.s32AxiFd = seam_open(SEAM_DEV_AXI, O_RDWR);
    g_stAxiPriv.s32RunState = VEKO_RUN_STATE_READY;
    g_stCfgParam.enableQuickJob = 1;
    g_stCfgParam.enableCycleDag = 0;
    veko_misc_str_to_hex_buffer(seed.c_str(), g_au8BackupJobSeed, VEKO_HASH_LEN);
    if (g_stAxiPriv.s32AxiFd < 0) {
        g_failed = true;
        state.SkipWithError("no driver");
        return;
    }
    std::vector<double> latencies;
    size_t next = kPushes;
    for (auto _ : state) {
        const std::string& l = lines[next++];
        const auto t0 = Clock::now();
        veko_server_process_line(l.data(), l.size());
        const double us = micros(Clock::now() - t0);
        latencies.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    if (g_solutionAccount.u64GetWorks != static_cast<uint64_t>(kPushes)) {
        g_failed = true;
        state.SkipWithError("not every push became a job request");
        return;
    }
    const double p = percentile(parse, 0.5);
    state.counters["median_us"] = percentile(latencies, 0.5);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    state.counters["parse_us"] = p;
    state.counters["median_per_parse"] = percentile(latencies, 0.5) / p;
    state.counters["p99_per_parse"] = percentile(latencies, 0.99) / p;
}
BENCHMARK(BM_PushToJobRequest)->Iterations(kPushes)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A netlink result sent as the driver does, to the solution line on the pool socket. Each chip
// gives at most nine results, all within one second, so no chip reaches the rate check (its
// ring is full only at the tenth result).
void BM_ResultToSolutionLine(benchmark::State& state) {
    const char* hw = std::getenv("BOARD_SIM");
    int fds[2];
    if (hw == nullptr || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 || axi_netlink_init() != 0) {
        g_failed = true;
        state.SkipWithError("no board, socket pair or result channel");
        return;
    }
    UniqueFd pool(fds[1]);
    g_s32ServerFd = fds[0];

    std::vector<double> print;
    for (int i = 0; i < 1000; ++i) {
        CJsonPtr msg(cJSON_CreateObject());
        cJSON_AddNumberToObject(msg.get(), "id", 40 + i);
        cJSON_AddStringToObject(msg.get(), "method", "eth_submitWork");
        cJSON* params = cJSON_AddArrayToObject(msg.get(), "params");
        cJSON_AddItemToArray(params, cJSON_CreateString("0x0ae38e38e38e38e2"));
        cJSON_AddItemToArray(params, cJSON_CreateString(pooltest::hash_text(static_cast<unsigned>(i)).c_str()));
        cJSON_AddItemToArray(params, cJSON_CreateString(pooltest::hash_text(static_cast<unsigned>(i), 'c').c_str()));
        cJSON_AddStringToObject(msg.get(), "worker", "sysworker01");
        const auto t0 = Clock::now();
        CJsonText text(cJSON_PrintUnformatted(msg.get()));
        print.push_back(micros(Clock::now() - t0));
        benchmark::DoNotOptimize(text.get());
    }

    // Starts just after a second boundary so that the run stays within one second.
    timeval tv{};
    gettimeofday(&tv, nullptr);
    usleep(static_cast<useconds_t>(1000000 - tv.tv_usec + 10000));
    std::vector<double> latencies;
    int n = 0;
    std::array<char, 4096> buf{};
    std::string pending;  // bytes of the pool socket not yet taken as a line
    for (auto _ : state) {
        AXI_ANSWER_MSG_S msg;
        msg.s32QspiId = (n / AXI_CS_NUM) % AXI_QSPI_NUM;
        msg.s32QspiCs = n % AXI_CS_NUM;
        msg.u64Nonce = 0x1000u + static_cast<uint64_t>(n);
        ++n;
        const auto t0 = Clock::now();
        if (hwmodel::model_netlink_send(hw, NETLINK_AXI_RESULT, NETLINK_AXI_RESULT_PORT, &msg, sizeof(msg)) != 0) {
            g_failed = true;
            state.SkipWithError("send failed");
            return;
        }
        // A line end left from the previous message is not this result's line.
        while (!pending.empty() && pending.front() == '\n') pending.erase(0, 1);
        size_t end = pending.find('\n');
        while (end == std::string::npos) {
            pollfd p{pool.get(), POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1) break;
            const ssize_t got = read(pool.get(), buf.data(), buf.size());
            if (got <= 0) break;
            pending.append(buf.data(), static_cast<size_t>(got));
            while (!pending.empty() && pending.front() == '\n') pending.erase(0, 1);
            end = pending.find('\n');
        }
        const double us = micros(Clock::now() - t0);
        if (end == std::string::npos || pending.find("eth_submitWork") > end) {
            std::fprintf(stderr, "result %d: no solution line in '%s'\n", n, pending.c_str());
            g_failed = true;
            state.SkipWithError("no solution line");
            return;
        }
        pending.erase(0, end + 1);
        latencies.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    const double p = percentile(print, 0.5);
    state.counters["median_us"] = percentile(latencies, 0.5);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    state.counters["print_us"] = p;
    state.counters["median_per_print"] = percentile(latencies, 0.5) / p;
    state.counters["p99_per_print"] = percentile(latencies, 0.99) / p;
}
// 48 chips, nine results each.
BENCHMARK(BM_ResultToSolutionLine)->Iterations(48 * 9)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // As in veko: a write to a pool socket whose peer has gone returns an error instead of
    // ending the process (the timers may still write after the benchmark closed its end).
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    _exit(g_failed ? 1 : 0);
}
