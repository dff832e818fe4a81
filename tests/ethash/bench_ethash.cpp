// Ethash benchmarks. After the run a table gives every figure as a ratio against the Keccak
// baselines measured in the same run (CPU time, best repetition), plus the Keccak-512 rate.
//   smoke run (ctest):  bench_ethash --benchmark_min_time=0.01
//   full run by hand:   ninja bench_ethash_full (bench_ethash --benchmark_repetitions=5
//                       --benchmark_report_aggregates_only=true)
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ethash.h"
#include "keccak.h"

namespace {

// Epoch 0 context built once for the dataset-item and hashimoto benchmarks.
const ethash_epoch_context* epoch0_context() {
    static std::vector<uint8_t> area(ethash_epoch_context_size(ethash_calculate_light_cache_num_items(0)));
    static const ethash_epoch_context* ctx = create_epoch_context(0, "ETH", area.data(), area.size(), nullptr);
    return ctx;
}

double smallest(const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// Every benchmark also reports its best repetition, which the ratio table uses.
#define ETHASH_BENCHMARK(fn) BENCHMARK(fn)->ComputeStatistics("min", smallest)

void BM_Keccak512_64(benchmark::State& state) {
    std::array<uint8_t, 64> buf{};
    for (auto _ : state) {
        ethash_keccak512_64(buf.data(), buf.data());  // chained: no call can be skipped
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations());
}
ETHASH_BENCHMARK(BM_Keccak512_64);

void BM_Keccak256_32(benchmark::State& state) {
    std::array<uint8_t, 32> buf{};
    for (auto _ : state) {
        ethash_keccak256_32(buf.data(), buf.data());
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations());
}
ETHASH_BENCHMARK(BM_Keccak256_32);

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The build, and right after it (untimed) the 4n chained Keccak-512 calls it consists of:
// "x_4n_keccak" is the best ratio of the two CPU times. Measured side by side, the ratio holds
// on a busy machine where separate benchmarks drift apart.
void BM_LightCache(benchmark::State& state) {
    const int epoch = static_cast<int>(state.range(0));
    const int items = ethash_calculate_light_cache_num_items(epoch);
    std::vector<uint8_t> cache(get_light_cache_size(items));  // zero-filled: pages are mapped
    std::array<uint8_t, 32> seed;
    ethash_calculate_epoch_seed(epoch, seed.data());
    double best = 0;
    for (auto _ : state) {
        const double t0 = thread_cpu_seconds();
        build_light_cache(cache.data(), items, seed.data(), nullptr);
        benchmark::ClobberMemory();
        const double built = thread_cpu_seconds() - t0;

        state.PauseTiming();
        std::array<uint8_t, 64> buf{};
        const double t1 = thread_cpu_seconds();
        for (int64_t i = 0; i < 4 * static_cast<int64_t>(items); ++i) ethash_keccak512_64(buf.data(), buf.data());
        benchmark::DoNotOptimize(buf);
        const double ratio = built / (thread_cpu_seconds() - t1);
        best = best == 0 ? ratio : std::min(best, ratio);
        state.ResumeTiming();
    }
    state.counters["items"] = items;
    state.counters["x_4n_keccak"] = best;
}
ETHASH_BENCHMARK(BM_LightCache)->Arg(0)->Arg(390)->Unit(benchmark::kMillisecond);

void BM_DatasetItem2048(benchmark::State& state) {
    const ethash_epoch_context* ctx = epoch0_context();
    std::array<uint8_t, 256> out;
    uint32_t index = 0;
    for (auto _ : state) {
        calculate_dataset_item_2048(ctx, index++, out.data());
        benchmark::DoNotOptimize(out);
    }
}
ETHASH_BENCHMARK(BM_DatasetItem2048)->Unit(benchmark::kMicrosecond);

void BM_LightHash(benchmark::State& state) {
    const ethash_epoch_context* ctx = epoch0_context();
    const std::array<uint8_t, 32> header{};
    std::array<uint8_t, 32> mix, result;
    uint64_t nonce = 0;
    for (auto _ : state) {
        ethash_light_hash(ctx->light_cache, ctx->light_cache_num_items, ctx->full_dataset_num_items,
                          header.data(), nonce++, mix.data(), result.data());
        benchmark::DoNotOptimize(result);
    }
}
ETHASH_BENCHMARK(BM_LightHash)->Unit(benchmark::kMicrosecond);

// A fresh cache each time: the search hashes its way up from epoch 0.
void BM_FindEpochCold(benchmark::State& state) {
    std::array<uint8_t, 32> seed;
    ethash_calculate_epoch_seed(390, seed.data());
    for (auto _ : state) {
        ethash_epoch_search_cache cache;
        benchmark::DoNotOptimize(ethash_find_epoch_number(&cache, seed.data()));
    }
}
ETHASH_BENCHMARK(BM_FindEpochCold)->Unit(benchmark::kMicrosecond);

// Keeps the best CPU seconds per iteration of every benchmark while printing as usual: from
// single runs, or from the "min" statistic when only aggregates are reported.
class BestTimes : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const bool single = r.run_type == Run::RT_Iteration;
            if (r.error_occurred || r.iterations == 0 || !(single || r.aggregate_name == "min")) continue;
            std::string name = r.run_name.function_name;
            if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
            // An aggregate's iteration count is the number of repetitions it summarises.
            const double t = r.cpu_accumulated_time / static_cast<double>(r.iterations);
            keep_min(best, name, t);
            if (auto c = r.counters.find("x_4n_keccak"); c != r.counters.end()) keep_min(ratio, name, c->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    static void keep_min(std::map<std::string, double>& m, const std::string& name, double v) {
        auto [it, fresh] = m.emplace(name, v);
        if (!fresh) it->second = std::min(it->second, v);
    }
    static double get(const std::map<std::string, double>& m, const std::string& name) {
        auto it = m.find(name);
        return it == m.end() ? 0.0 : it->second;
    }
    double get(const std::string& name) const { return get(best, name); }
    std::map<std::string, double> best;   // CPU seconds per iteration
    std::map<std::string, double> ratio;  // light cache against its Keccak calls
};

void print_ratios(const BestTimes& t) {
    const double k512 = t.get("BM_Keccak512_64");
    const double k256 = t.get("BM_Keccak256_32");
    if (k512 <= 0) return;  // the baseline was filtered out
    std::printf("\nRatios against the baselines of this run\n");
    std::printf("  Keccak-512 of 64 bytes: %.2f million per second (target >= 4.00)\n", 1e-6 / k512);
    if (k256 > 0) std::printf("  Keccak-256 of 32 bytes: %.2f x Keccak-512/64\n", k256 / k512);
    for (const int epoch : {0, 390}) {
        const std::string name = "BM_LightCache/" + std::to_string(epoch);
        const double lc = t.get(name);
        if (lc <= 0) continue;
        const double calls = 4.0 * ethash_calculate_light_cache_num_items(epoch);
        const double side = BestTimes::get(t.ratio, name);
        std::printf("  light cache epoch %d: %.3f x its %.0f Keccak-512 calls timed beside it (target <= 1.10: %s);"
                    " %.3f x against the Keccak-512 benchmark\n",
                    epoch, side, calls, side <= 1.10 ? "met" : "missed", lc / (calls * k512));
    }
    if (const double v = t.get("BM_DatasetItem2048"); v > 0) {
        std::printf("  2048-bit dataset item: %.1f x Keccak-512/64\n", v / k512);
    }
    if (const double v = t.get("BM_LightHash"); v > 0) {
        std::printf("  light hashimoto (epoch 0): %.1f x Keccak-512/64\n", v / k512);
    }
    if (const double v = t.get("BM_FindEpochCold"); v > 0 && k256 > 0) {
        std::printf("  cold epoch search (epoch 390): %.1f x Keccak-256/32\n", v / k256);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    BestTimes reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_ratios(reporter);
    return 0;
}
