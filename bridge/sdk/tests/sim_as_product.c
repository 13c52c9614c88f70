/* A simulated chip in the product DLL's place, so that the SDK's programs run under Wine
 * without hardware. The SDK test builds this as KT750A.dll with a definition file that
 * forwards every export of the product to the test library KT750A_sim.dll beside it (on
 * 32-bit to its decorated names); loading it creates the chip the tool simulates on Linux
 * (an EEPROM of type 8 at 0x50, a register device at 0x48, an SPI flash on select 0, a
 * loopback on select 1, the serial port ready), with SDK_EEPROM_TEXT at the EEPROM's start. */
#include <windows.h>

#include "sim/KT750A_sim_bus.h"

#define SDK_EEPROM_TEXT "KT750A SDK test!"

/* The loader calls it; the system headers do not declare it. */
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH) {
        return TRUE;
    }
    /* The test library is initialised before us; none of these calls waits for a thread. */
    int dev = ksim_add_device(NULL, 0x30);
    if (dev < 0 || ksim_i2c_add_eeprom(dev, 8) != 0 ||
        ksim_eeprom_poke(dev, 0, SDK_EEPROM_TEXT, sizeof SDK_EEPROM_TEXT - 1) != 0 ||
        ksim_i2c_add_register_device(dev, 0x48) != 0 || ksim_spi_add_flash(dev, 0, 1 << 20) != 0 ||
        ksim_spi_add_loopback(dev, 1) != 0 || ksim_set_register(dev, 0x24, 0x80) != 0) {
        return FALSE;
    }
    return TRUE;
}
