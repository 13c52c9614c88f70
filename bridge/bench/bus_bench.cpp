// Bus operations: how fast the library turns payload into I2C, SPI and pin streams (bytes of
// payload per second), and whole transfers through the simulated chip with the number of
// driver requests each needs (counter "requests").
#include "bus/bus.h"
#include "sim/KT750A_sim_bus.h"

#include <benchmark/benchmark.h>

#include <string.h>

namespace {

unsigned char payload[8192];
unsigned char stream[16384];

void Fill() {
    for (unsigned i = 0; i < sizeof(payload); i++) {
        payload[i] = (unsigned char)(i * 31 + 7);
    }
    payload[0] = 0xA0;
}

// I2C stream of a write (argument 0) and a read (argument 1).
void BM_BuildI2CStream(benchmark::State &state) {
    Fill();
    ULONG w = (ULONG)state.range(0);
    ULONG r = (ULONG)state.range(1);
    ULONG n = 0;
    for (auto _ : state) {
        n = dllBuildI2CStream(stream, sizeof(stream), w, payload, r, 0x01);
        benchmark::DoNotOptimize(stream);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (w + r));
    state.counters["stream_bytes"] = n;
}
BENCHMARK(BM_BuildI2CStream)->Args({3700, 0})->Args({2, 4096})->Args({1024, 1024});

// SPI stream: one-stream (argument 1 = 0) or two-stream, bit order kept or reversed.
void BM_BuildSPIStream(benchmark::State &state) {
    Fill();
    ULONG length = (ULONG)state.range(0);
    bool two = state.range(1) != 0;
    UCHAR mode = state.range(2) ? 0x81 : 0x01;
    ULONG n = 0;
    for (auto _ : state) {
        n = dllBuildSPIStream(stream, sizeof(stream), 0x80, length, payload,
                              two ? payload + 4096 : nullptr, mode, 0x30);
        benchmark::DoNotOptimize(stream);
    }
    // Payload: the bytes of both buffers.
    state.SetBytesProcessed((int64_t)state.iterations() * length);
    state.counters["stream_bytes"] = n;
}
BENCHMARK(BM_BuildSPIStream)->Args({3937, 0, 0})->Args({3937, 0, 1})->Args({3936, 1, 0});

void BM_BuildBitStream(benchmark::State &state) {
    Fill();
    for (auto _ : state) {
        benchmark::DoNotOptimize(dllBuildBitStream(stream, sizeof(stream), 896, payload));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 896);
}
BENCHMARK(BM_BuildBitStream);

// A fresh simulated chip with a 64 KiB EEPROM and a 1 MiB flash, open at index 0.
int OpenChip() {
    ksim_reset();
    for (ULONG i = 0; i < DLL_DEVICES; i++) {
        dllHandle[i] = INVALID_HANDLE_VALUE;
    }
    int dev = ksim_add_device(nullptr, 0x30);
    ksim_i2c_add_eeprom(dev, 9);
    ksim_spi_add_flash(dev, 0, 1 << 20);
    USBIO_OpenDevice(0);
    dllUSBIO_StreamMode[0] = 0x01;
    return dev;
}

void BM_EepromRead64K(benchmark::State &state) {
    OpenChip();
    static unsigned char buffer[65536];
    unsigned requests = 0;
    for (auto _ : state) {
        ksim_log_clear();
        if (!USBIO_ReadEEPROM(0, 9, 0, sizeof(buffer), buffer)) {
            state.SkipWithError("EEPROM read failed");
            break;
        }
        requests = ksim_log_count();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * sizeof(buffer));
    state.counters["requests"] = requests;
}
BENCHMARK(BM_EepromRead64K);

// 64 KiB of flash with read commands of the longest transfer a chip select allows.
void BM_SpiFlashRead64K(benchmark::State &state) {
    OpenChip();
    static unsigned char buffer[3937];
    const ULONG chunk = sizeof(buffer) - 4;
    const ULONG total = 65536;
    unsigned requests = 0;
    for (auto _ : state) {
        ksim_log_clear();
        for (ULONG at = 0; at < total; at += chunk) {
            ULONG n = total - at < chunk ? total - at : chunk;
            buffer[0] = 0x03;
            buffer[1] = (unsigned char)(at >> 16);
            buffer[2] = (unsigned char)(at >> 8);
            buffer[3] = (unsigned char)at;
            if (!USBIO_StreamSPI4(0, 0x80, n + 4, buffer)) {
                state.SkipWithError("flash read failed");
                return;
            }
        }
        requests = ksim_log_count();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * total);
    state.counters["requests"] = requests;
}
BENCHMARK(BM_SpiFlashRead64K);

} // namespace

BENCHMARK_MAIN();
