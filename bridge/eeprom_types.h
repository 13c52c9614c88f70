// The thirteen EEPROM types of the EEPROM calls (USBIO_ReadEEPROM, USBIO_WriteEEPROM): for
// each type the usual 24-series part with its capacity, the write page and the address
// bytes sent after the device byte. The library uses the page and the addressing; the
// capacity is the part's, for those who check a transfer against it (the tool, the
// simulated chip): the library itself accepts any address.
#ifndef KT750A_EEPROM_TYPES_H
#define KT750A_EEPROM_TYPES_H

#define EEPROM_TYPES 13

struct EepromType {
    const char *part;
    unsigned capacity;     // bytes
    unsigned page;         // bytes of one write page
    unsigned addressBytes; // after the device byte
};

inline constexpr EepromType mEepromTypes[EEPROM_TYPES] = {
    {"24C01", 128, 8, 1},        {"24C02", 256, 8, 1},        {"24C04", 512, 16, 1},
    {"24C08", 1024, 16, 1},      {"24C16", 2048, 16, 1},      {"24C32", 4096, 32, 2},
    {"24C64", 8192, 32, 2},      {"24C128", 16384, 64, 2},    {"24C256", 32768, 64, 2},
    {"24C512", 65536, 128, 2},   {"24C1024", 131072, 128, 2}, {"24C2048", 262144, 128, 2},
    {"24C4096", 524288, 128, 2},
};

#endif
