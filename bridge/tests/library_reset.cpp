/*
 * Empties the simulator, then returns every library index to closed, unnamed and unclaimed with no
 * chip version, and turns simulator logging back on last.
 */
#include "library_reset.h"

#include "library.h"
#include "sim/KT750A_sim.h"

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
