// Request path through the simulated chip: calls per second of the library's calls, and
// the library's own time per call apart from the simulated driver. The driver's share is
// measured by sending the same record straight through the driver seam (DrvRequest); the
// difference is what the library adds (resolving the index, building the record, reading
// the answer), reported as the counter library_ns.
#include "library.h"
#include "sim/KT750A_sim.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ostream>
#include <string.h>
#include <sys/mman.h>

namespace {

HANDLE OpenOne() {
    static HANDLE handle = INVALID_HANDLE_VALUE;
    if (handle == INVALID_HANDLE_VALUE) {
        ksim_reset();
        ksim_add_device(nullptr, 0x30);
        handle = USBIO_OpenDevice(0);
    }
    ksim_log_enable(0); // the log copies every record; keep it out of the figures
    return handle;
}

// Nanoseconds per direct driver call with the given record and sizes.
template <typename Fill>
double DriverNs(HANDLE h, size_t recordSize, DWORD in, DWORD out, Fill fill) {
    static unsigned char record[8 + 4096 + 8];
    const int n = 200000;
    DWORD count = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
        fill(record, recordSize);
        DrvRequest(h, IOCTL_USBIO_REQUEST, record, in, out, &count);
        benchmark::DoNotOptimize(record);
    }
    auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / n;
}

void Report(benchmark::State &state, double driverNs) {
    state.counters["calls_per_s"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["driver_ns"] = driverNs;
}

void BM_GetStatus(benchmark::State &state) {
    OpenOne();
    ULONG status = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(USBIO_GetStatus(0, &status));
    }
    double driver = DriverNs(dllHandle[0], 40, 40, 40, [](unsigned char *r, size_t) {
        USBIO_REQUEST *rq = (USBIO_REQUEST *)r;
        rq->command = USBIO_CMD_CONTROL;
        rq->length = 8;
        dllPutSetup(rq->data, 0xC0, REQ_GET_STATUS, 0, 0, 8);
    });
    Report(state, driver);
}
BENCHMARK(BM_GetStatus);

void BM_GetDeviceDescr(benchmark::State &state) {
    OpenOne();
    unsigned char buffer[64];
    for (auto _ : state) {
        ULONG length = 18;
        benchmark::DoNotOptimize(USBIO_GetDeviceDescr(0, buffer, &length));
    }
    double driver = DriverNs(dllHandle[0], 1032, 40, 18 + 8, [](unsigned char *r, size_t) {
        USBIO_REQUEST *rq = (USBIO_REQUEST *)r;
        rq->command = USBIO_CMD_CONTROL;
        rq->length = 8;
        dllPutSetup(rq->data, 0x80, 6, 0x0100, 0, 18);
    });
    Report(state, driver);
}
BENCHMARK(BM_GetDeviceDescr);

// A 4096-byte bulk write through the raw pass-through (the plain write call belongs to
// the transfer code). The simulated chip drops what it cannot queue.
void BM_Write4096(benchmark::State &state) {
    OpenOne();
    static unsigned char record[8 + 4096];
    memset(record, 0x5A, sizeof(record));
    for (auto _ : state) {
        ((USBIO_REQUEST *)record)->command = USBIO_CMD_WRITE_DATA;
        ((USBIO_REQUEST *)record)->length = 4096;
        benchmark::DoNotOptimize(USBIO_DriverCommand(0, (PUSBIO_REQUEST)record));
    }
    double driver =
        DriverNs(dllHandle[0], sizeof(record), 4104, 4104, [](unsigned char *r, size_t) {
            ((USBIO_REQUEST *)r)->command = USBIO_CMD_WRITE_DATA;
            ((USBIO_REQUEST *)r)->length = 4096;
        });
    Report(state, driver);
}
BENCHMARK(BM_Write4096);

// Prints library_ns = total_ns - driver_ns for each benchmark after the normal output.
class LibraryShareReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.aggregate_name == "stddev" || run.aggregate_name == "cv") {
                continue; // a difference of spreads means nothing
            }
            double total = run.GetAdjustedRealTime(); // ns per iteration (default unit)
            auto it = run.counters.find("driver_ns");
            if (it != run.counters.end()) {
                GetOutputStream() << "  " << run.benchmark_name()
                                  << ": library_ns=" << total - it->second.value << " (total "
                                  << total << " ns, driver " << it->second.value << " ns)\n";
            }
        }
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    LibraryShareReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // A claim table that this run created is nobody else's: remove it.
    const char *share = Win32SharedSectionName("ShareArr");
    if (share != nullptr && Win32SharedSectionCreated("ShareArr")) {
        shm_unlink(share);
    }
    return 0;
}
