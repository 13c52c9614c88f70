#include "sim_fixture.h"

void StopAllEvents() {
    for (ULONG i = 0; i < DLL_DEVICES; i++) {
        USBIO_SetIntRoutine(i, NULL);
        USBIO_SetDeviceNotify(i, NULL, NULL);
        USBIO_SetDeviceNotifyEx(i, NULL, NULL);
    }
}
