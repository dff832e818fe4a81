// Latency of job dispatch: a pool push of the loaded seed processed up to the driver's job
// request, median and 99th percentile, against parsing the same line alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "devseam.h"
#include "owners.h"
#include "pool_helpers.h"
#include "veko.h"
#include "veko_cfg.h"
#include "veko_dag.h"
#include "veko_misc.h"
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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    _exit(g_failed ? 1 : 0);
}
