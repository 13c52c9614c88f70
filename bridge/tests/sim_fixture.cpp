#include "sim_fixture.h"

void ResetLibraryAndSim() {
    ksim_reset();
    for (ULONG i = 0; i < DLL_DEVICES; i++) {
        dllHandle[i] = INVALID_HANDLE_VALUE;
        dllUSBIO_VerIC[i] = 0;
        dllParallelMode[i] = 0xFF;
        dllUSBIO_StreamMode[i] = 0x01;
        dllDeviceName[i][0] = '\0';
        dllOpenedEx[i] = 0;
        for (ULONG k = 0; k < DLL_NAME_SIZE; k++) {
            dllDeviceNameEx[i][k] = '\0';
        }
    }
    ksim_log_enable(1);
}

std::vector<KSIM_LOG_ENTRY> LoggedRequests() {
    std::vector<KSIM_LOG_ENTRY> out;
    unsigned n = ksim_log_count();
    for (unsigned i = 0; i < n; i++) {
        KSIM_LOG_ENTRY e;
        if (ksim_log_entry(i, &e) == 0) {
            out.push_back(e);
        }
    }
    return out;
}

std::vector<int> DataOf(const KSIM_LOG_ENTRY &e, unsigned n) {
    std::vector<int> out;
    for (unsigned i = 0; i < n && i < e.data_size; i++) {
        out.push_back(e.data[i]);
    }
    return out;
}

std::vector<int> SetupOf(const KSIM_LOG_ENTRY &e) {
    return DataOf(e, 8);
}
