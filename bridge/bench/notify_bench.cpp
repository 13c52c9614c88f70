// Interrupt delivery through the simulated chip: from a status queued with
// ksim_raise_interrupt to the call of the interrupt routine on the library's interrupt
// thread. Reports the latency (median, p99, max in microseconds) one status at a time and
// under a steady 10,000 statuses per second, the rate one index sustains when statuses are
// queued as fast as possible, and the statuses lost (not queued, or not delivered in order).
#include "library.h"
#include "sim/KT750A_sim.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

#define STATUS_VALUES 4096 // the status is 12 bits: sequence numbers wrap there

std::atomic<long long> queuedAt[STATUS_VALUES];
std::atomic<unsigned> delivered{0};
std::atomic<unsigned> misordered{0};
std::vector<double> latencyUs;
std::atomic<int> recording{0};

long long NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

VOID CALLBACK OnInterrupt(ULONG status) {
    long long now = NowNs();
    unsigned n = delivered.load(std::memory_order_relaxed);
    if (status != n % STATUS_VALUES) {
        misordered.fetch_add(1, std::memory_order_relaxed);
    }
    if (recording.load(std::memory_order_relaxed) && latencyUs.size() < latencyUs.capacity()) {
        latencyUs.push_back((double)(now - queuedAt[status].load(std::memory_order_relaxed)) /
                            1000.0);
    }
    delivered.store(n + 1, std::memory_order_release);
}

int device = -1;

void Start(size_t samples) {
    ksim_reset();
    for (ULONG i = 0; i < DLL_DEVICES; i++) {
        dllHandle[i] = INVALID_HANDLE_VALUE;
    }
    device = ksim_add_device(nullptr, 0x30);
    USBIO_OpenDevice(0);
    ksim_log_enable(0); // the log copies every record; keep it out of the figures
    delivered = 0;
    misordered = 0;
    latencyUs.clear();
    latencyUs.reserve(samples);
    recording = 1;
    USBIO_SetIntRoutine(0, OnInterrupt);
}

// Waits (bounded) for the thread to have delivered count statuses.
bool AwaitDelivered(unsigned count) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (delivered.load(std::memory_order_acquire) < count) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

void Stop(benchmark::State &state, unsigned sent, unsigned notQueued) {
    bool complete = AwaitDelivered(sent);
    recording = 0;
    USBIO_CloseDevice(0);
    std::vector<double> l = latencyUs;
    std::sort(l.begin(), l.end());
    if (!l.empty()) {
        state.counters["median_us"] = l[l.size() / 2];
        state.counters["p99_us"] = l[(l.size() * 99) / 100];
        state.counters["max_us"] = l.back();
    }
    state.counters["statuses"] = sent;
    state.counters["lost"] = (double)notQueued + (sent - delivered.load()) + misordered.load();
    if (!complete) {
        state.SkipWithError("statuses not delivered within 20 s");
    }
}

// One status at a time: queue, wait for the routine, repeat.
void BM_InterruptLatency(benchmark::State &state) {
    const unsigned n = 5000;
    Start(n);
    unsigned sent = 0;
    for (auto _ : state) {
        for (unsigned i = 0; i < n; i++) {
            unsigned s = sent % STATUS_VALUES;
            queuedAt[s].store(NowNs(), std::memory_order_relaxed);
            ksim_raise_interrupt(device, s);
            sent++;
            AwaitDelivered(sent);
        }
    }
    Stop(state, sent, 0);
}
BENCHMARK(BM_InterruptLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Statuses queued as fast as the pipe takes them (waiting while it is full).
void BM_InterruptSustainedRate(benchmark::State &state) {
    const unsigned n = 200000;
    Start(0);
    recording = 0;
    unsigned sent = 0;
    auto start = Clock::now();
    for (auto _ : state) {
        for (unsigned i = 0; i < n; i++) {
            while (ksim_raise_interrupt(device, sent % STATUS_VALUES) != 0) {
                std::this_thread::yield();
            }
            sent++;
        }
        AwaitDelivered(sent);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["statuses_per_s"] = sent / seconds;
    Stop(state, sent, 0);
}
BENCHMARK(BM_InterruptSustainedRate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A steady 10,000 statuses per second for 3 s, each queued at its time; a status the pipe
// cannot take is lost.
void BM_InterruptAt10kPerSecond(benchmark::State &state) {
    const unsigned n = 30000;
    const long long periodNs = 100000;
    Start(n);
    unsigned sent = 0;
    unsigned notQueued = 0;
    for (auto _ : state) {
        long long start = NowNs();
        for (unsigned i = 0; i < n; i++) {
            long long due = start + i * periodNs;
            long long now = NowNs();
            if (due - now > 60000) {
                std::this_thread::sleep_for(std::chrono::nanoseconds(due - now - 50000));
            }
            while (NowNs() < due) {
            }
            unsigned s = sent % STATUS_VALUES;
            queuedAt[s].store(NowNs(), std::memory_order_relaxed);
            if (ksim_raise_interrupt(device, s) != 0) {
                notQueued++;
                continue;
            }
            sent++;
        }
    }
    Stop(state, sent, notQueued);
}
BENCHMARK(BM_InterruptAt10kPerSecond)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
