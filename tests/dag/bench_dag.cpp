// CPU work of the DAG thread per load: the epoch context (light cache and first 16 KiB of the
// dataset) in a DAG-area-sized mapping, for epochs 0 and 390. Each figure is also given as a
// multiple of one Keccak-512 call measured in the same run ("keccak512_calls"), next to the
// calls the algorithm needs ("keccak512_needed"), so the two can be compared across machines.
//   bench_dag --benchmark_min_time=0.01
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <time.h>

#include <array>

#include "axi_driver.h"
#include "ethash.h"
#include "keccak.h"

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds of one Keccak-512 of 64 bytes, measured once per run.
double keccak512_seconds() {
    static const double seconds = [] {
        constexpr int kCalls = 1 << 20;
        std::array<uint8_t, 64> buf{};
        const double start = thread_cpu_seconds();
        for (int i = 0; i < kCalls; ++i) ethash_keccak512_64(buf.data(), buf.data());
        benchmark::DoNotOptimize(buf);
        return (thread_cpu_seconds() - start) / kCalls;
    }();
    return seconds;
}

// The DAG area as the daemon has it: one 96 MiB shared mapping.
struct Area {
    Area() {
        void* p = mmap(nullptr, DAGK_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        base = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~Area() {
        if (base != nullptr) munmap(base, DAGK_AREA_SIZE);
    }
    Area(const Area&) = delete;
    Area& operator=(const Area&) = delete;
    uint8_t* base = nullptr;
};

void BM_EpochContext(benchmark::State& state) {
    const int epoch = static_cast<int>(state.range(0));
    static Area area;
    if (area.base == nullptr) {
        state.SkipWithError("no DAG-sized mapping");
        return;
    }
    const double keccak = keccak512_seconds();
    double cpu = 0;
    for (auto _ : state) {
        const double start = thread_cpu_seconds();
        const ethash_epoch_context* ctx = create_epoch_context(epoch, "ETH", area.base, DAGK_AREA_SIZE, nullptr);
        cpu += thread_cpu_seconds() - start;
        if (ctx == nullptr || ctx->epoch_number != epoch) {
            state.SkipWithError("context not built");
            return;
        }
        benchmark::DoNotOptimize(area.base[64]);
    }
    const double items = ethash_calculate_light_cache_num_items(epoch);
    const double perContext = cpu / static_cast<double>(state.iterations());
    // Light cache: one call per item and three rounds; first 16 KiB: 256 items of 2 calls.
    state.counters["keccak512_needed"] = 4 * items + 2 * 256;
    state.counters["keccak512_calls"] = keccak > 0 ? perContext / keccak : 0;
    state.counters["light_items"] = items;
}
BENCHMARK(BM_EpochContext)->Arg(0)->Arg(390)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
