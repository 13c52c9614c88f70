"""KT750A: USB bridge chips from Python (I2C, EEPROMs, SPI, pins, bulk pipes, serial port).

A thin layer over the KT750A library through ``ctypes``::

    import kt750a

    with kt750a.open(0) as dev:                        # the first bridge device
        print(dev.i2c_scan())                          # 7-bit addresses that answer
        dev.eeprom_write("24C256", 0x100, b"hello")    # by part, type number or EepromType
        print(dev.eeprom_read(8, 0x100, 5))

Failed calls raise :class:`KT750AError`, which names the library call and carries the Win32
error code of the system call that failed underneath. :mod:`kt750a.sim` drives the simulated
chip of the library's test build.
"""
from .device import MAX_DEVICES, Device, DeviceInfo, Parity, devices, open
from .eeprom import EEPROM_TYPES, EepromType, eeprom_type
from .errors import KT750AError
from .library import Library, default_library, load_library

__all__ = [
    "EEPROM_TYPES",
    "MAX_DEVICES",
    "Device",
    "DeviceInfo",
    "EepromType",
    "KT750AError",
    "Library",
    "Parity",
    "default_library",
    "devices",
    "eeprom_type",
    "load_library",
    "open",
]
