// Latency of the pool client's receive path: from the last byte of a work push on the
// socket to the hand-over to the DAG, against parsing and processing the same line alone.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "dag_double.h"
#include "owners.h"
#include "pool_helpers.h"
#include "veko.h"
#include "veko_cfg.h"
#include "veko_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPushes = 10000;
bool g_failed = false;  // a run that could not measure fails the smoke test

void fail(benchmark::State& state, const char* why) {
    g_failed = true;
    state.SkipWithError(why);
}

std::string push_line(unsigned header) {
    return R"({"id":0,"jsonrpc":"2.0","result":[")" + pooltest::hash_text(header) + R"(",")" +
           pooltest::hash_text(1, 'b') + R"(","0x00000000)" + std::string(56, 'f') + R"(","0x7a121"]})" + "\n";
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Median cost of f over kPushes calls, in microseconds.
template <typename F>
double median_cost(F&& f) {
    std::vector<double> costs;
    costs.reserve(kPushes);
    for (int i = 0; i < kPushes; ++i) {
        const auto t0 = Clock::now();
        f(i);
        costs.push_back(micros(Clock::now() - t0));
    }
    return percentile(costs, 0.5);
}

void BM_PushToDagHandOver(benchmark::State& state) {
    std::vector<std::string> lines;
    for (int i = 0; i < 3 * kPushes; ++i) {
        lines.push_back(push_line(static_cast<unsigned>(i + 1)));
    }
    // The same line alone: parsing it, and the whole processing without socket and framing.
    const double parse = median_cost([&](int i) {
        const std::string& l = lines[static_cast<size_t>(i)];
        CJsonPtr root(cJSON_ParseWithLength(l.data(), l.size() - 1));
        benchmark::DoNotOptimize(root.get());
    });
    const double process = median_cost([&](int i) {
        const std::string& l = lines[static_cast<size_t>(kPushes + i)];
        veko_server_process_line(l.data(), l.size() - 1);
    });

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        fail(state, "socketpair failed");
        return;
    }
    UniqueFd pool(fds[1]);
    g_s32ServerFd = fds[0];
    g_stCfgParam.enablePlDag = 1;
    veko_server_init();

    std::vector<double> latencies;
    latencies.reserve(kPushes);
    size_t next = 2 * kPushes;
    for (auto _ : state) {
        const std::string& l = lines[next++];
        const size_t before = dag_double::count();
        if (write(pool.get(), l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
            fail(state, "write failed");
            return;
        }
        const auto sent = Clock::now();
        if (!dag_double::wait_beyond(before, std::chrono::seconds(5))) {
            fail(state, "the push was not handed on");
            return;
        }
        const double us = micros(dag_double::last().tWhen - sent);
        latencies.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    const double median = percentile(latencies, 0.5);
    const double p99 = percentile(latencies, 0.99);
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    state.counters["parse_us"] = parse;
    state.counters["process_us"] = process;
    state.counters["median_per_parse"] = median / parse;
    state.counters["p99_per_parse"] = p99 / parse;
}
BENCHMARK(BM_PushToDagHandOver)->Iterations(kPushes)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    _exit(g_failed ? 1 : 0);  // the client's threads run to the end
}
