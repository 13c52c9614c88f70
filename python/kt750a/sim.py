"""The simulated chip of the library's test build, for tests without hardware.

Load the test build (``kt750a.load_library(simulated=True)``, or ``KT750A_LIBRARY`` naming
``libKT750A_sim.so``), create chips, then use :mod:`kt750a` as with hardware::

    sim = kt750a.sim.Simulator()
    chip = sim.add_device(version=0x30)
    chip.add_eeprom(8)                       # a 32 KiB EEPROM at 0x50
    with kt750a.open(0) as dev:
        dev.eeprom_write(8, 0, b"hello")
    assert chip.eeprom_peek(0, 5) == b"hello"
"""
from __future__ import annotations

import ctypes
from typing import Any, Callable, Dict, NamedTuple, Optional, Tuple

from .errors import KT750AError
from .library import Library, default_library

# Faults (inject_fault): the request fails; succeeds with at most `value` data bytes moved;
# succeeds with the record's length field saying `value`; opening the device fails.
FAULT_FAIL = 1
FAULT_SHORT = 2
FAULT_LENGTH = 3
FAULT_OPEN = 4

# Driver commands and the chip's control requests (bRequest), as faults select them.
CMD_DRV_VERSION = 1
CMD_CONFIG_DESCR = 2
CMD_CONTROL = 4
CMD_READ_INTER = 5
CMD_READ_DATA = 6
CMD_WRITE_DATA = 7
CMD_SET_TIMEOUT = 9
CMD_SET_EXCLUSIVE = 11
CMD_RESET_DEVICE = 12
CMD_RESET_PIPE = 13
CMD_ABORT_PIPE = 14
CMD_SET_PARA_MODE = 15
CMD_READ_DATA0 = 16
CMD_READ_DATA1 = 17
CMD_WRITE_DATA0 = 18
CMD_WRITE_DATA1 = 19
CMD_WRITE_READ = 20
CMD_BUF_UPLOAD = 32
CMD_BUF_DOWNLOAD = 33
REQ_GET_STATUS = 0x52
REQ_I2C_LEGACY = 0x53
REQ_I2C_READ = 0x54
REQ_GET_VERSION = 0x5F
REQ_READ_REG2 = 0x95
REQ_WRITE_REG2 = 0x9A
REQ_INIT_PARALLEL = 0xB1
REQ_FLUSH = 0xB2

# Bulk channels of feed_read and take_written: plain, and the two numbered pipes.
CHANNELS = 3

_U = ctypes.c_uint
_I = ctypes.c_int
_P = ctypes.c_void_p
_PU = ctypes.POINTER(ctypes.c_uint)
_PI = ctypes.POINTER(ctypes.c_int)


class DeviceState(ctypes.Structure):
    """What the driver commands have left in a simulated device."""

    _fields_ = [
        ("present", _I),
        ("version", _U),
        ("exclusive", _I),
        ("timeout", _U * 2),
        ("resets", _U),
        ("pipe_resets", _U * 8),
        ("pipe_aborts", _U * 8),
        ("flushes", _U),
        ("para_mode", _I),
        ("buf_upload", _I),
        ("buf_download", _I),
        ("open_handles", _U),
    ]


class I2cStats(ctypes.Structure):
    """What the simulated I2C bus has seen."""

    _fields_ = [
        (name, _U)
        for name in (
            "packets", "starts", "stops", "nacks", "pads", "delay_ms", "mode_sets", "mode",
            "errors", "page_writes", "legacy",
        )
    ]


class Serial(NamedTuple):
    """The serial port as the chip's registers set it."""

    baud: int
    mode: int
    timeout: int


# The simulator's calls: result and argument types.
_CALLS: Dict[str, Tuple[Any, Tuple[Any, ...]]] = {
    "ksim_add_device": (_I, (ctypes.c_char_p, _U)),
    "ksim_reset": (None, ()),
    "ksim_unplug": (_I, (_I,)),
    "ksim_replug": (_I, (_I,)),
    "ksim_device_path": (ctypes.c_char_p, (_I,)),
    "ksim_set_version": (_I, (_I, _U)),
    "ksim_get_register": (_I, (_I, _U)),
    "ksim_set_register": (_I, (_I, _U, ctypes.c_ubyte)),
    "ksim_feed_read": (_I, (_I, _I, _P, _U)),
    "ksim_take_written": (_I, (_I, _I, _P, _U)),
    "ksim_raise_interrupt": (_I, (_I, _U)),
    "ksim_get_state": (_I, (_I, ctypes.POINTER(DeviceState))),
    "ksim_inject_fault": (_I, (_I, _I, _U, _I, _I, _U)),
    "ksim_refuse": (_I, (_I, _U, _I)),
    "ksim_clear_faults": (_I, (_I,)),
    "ksim_log_count": (_U, ()),
    "ksim_eeprom_capacity": (_U, (_U,)),
    "ksim_i2c_add_eeprom": (_I, (_I, _U)),
    "ksim_eeprom_peek": (_I, (_I, _U, _P, _U)),
    "ksim_eeprom_poke": (_I, (_I, _U, _P, _U)),
    "ksim_i2c_stats": (_I, (_I, ctypes.POINTER(I2cStats))),
    "ksim_i2c_add_register_device": (_I, (_I, _U)),
    "ksim_i2c_get_register": (_I, (_I, _U, _U)),
    "ksim_i2c_set_register": (_I, (_I, _U, _U, ctypes.c_ubyte)),
    "ksim_spi_add_flash": (_I, (_I, _U, _U)),
    "ksim_spi_add_loopback": (_I, (_I, _U)),
    "ksim_spi_flash_peek": (_I, (_I, _U, _U, _P, _U)),
    "ksim_pins_get": (_I, (_I, _PU, _PU)),
    "ksim_pins_set_input": (_I, (_I, _U)),
    "ksim_serial_get": (_I, (_I, _PU, _PI, _PU)),
    "ksim_interrupts_queued": (_I, (_I,)),
}


class Simulator:
    """The simulated chips of a test build of the library (process-wide state)."""

    def __init__(self, library: Optional[Library] = None) -> None:
        self.library = library or default_library()
        if not self.library.simulated:
            raise OSError(f"{self.library.path!r} is not the library's test build")
        self._f: Dict[str, Callable[..., Any]] = {
            name: self.library.c_function(name, result, *arguments)
            for name, (result, arguments) in _CALLS.items()
        }

    def call(self, name: str, *args: Any) -> int:
        """Runs a simulator call that returns -1 on failure, raising :class:`KT750AError`."""
        result = self._f[name](*args)
        if result == -1:
            raise KT750AError(name, 0, "refused by the simulated chip")
        return result

    def reset(self) -> None:
        """Removes every device, forgets open handles, faults and the request log."""
        self._f["ksim_reset"]()

    def add_device(self, version: int = 0x30, path: Optional[str] = None) -> "SimDevice":
        """A present chip of the version; devices enumerate in the order they were added."""
        raw = path.encode("latin-1") if path is not None else None
        return SimDevice(self, self.call("ksim_add_device", raw, version))

    def requests(self) -> int:
        """Requests that reached the simulated driver since the last reset."""
        return int(self._f["ksim_log_count"]())

    def eeprom_capacity(self, eeprom_type: int) -> int:
        """Capacity in bytes of the simulator's EEPROM of a type, 0 for none."""
        return int(self._f["ksim_eeprom_capacity"](eeprom_type))


class SimDevice:
    """One simulated chip and the devices on its buses."""

    def __init__(self, sim: Simulator, number: int) -> None:
        self.sim = sim
        self.number = number

    def _call(self, name: str, *args: Any) -> int:
        return self.sim.call(name, self.number, *args)

    @property
    def path(self) -> str:
        raw = self.sim._f["ksim_device_path"](self.number)
        return raw.decode("latin-1") if raw else ""

    def unplug(self) -> None:
        self._call("ksim_unplug")

    def replug(self) -> None:
        self._call("ksim_replug")

    def set_version(self, version: int) -> None:
        self._call("ksim_set_version", version)

    def state(self) -> DeviceState:
        state = DeviceState()
        self._call("ksim_get_state", ctypes.byref(state))
        return state

    def register(self, reg: int) -> int:
        """A chip register (as the register requests reach it)."""
        return self._call("ksim_get_register", reg)

    def set_register(self, reg: int, value: int) -> None:
        self._call("ksim_set_register", reg, value)

    def inject_fault(
        self, kind: int, command: int, request: int = -1, times: int = 1, value: int = 0
    ) -> None:
        """Makes the next ``times`` requests (-1: all) of a command (and for control
        requests a bRequest, -1 any) fail, move at most ``value`` bytes or report a length
        of ``value`` (FAULT_FAIL, FAULT_SHORT, FAULT_LENGTH); FAULT_OPEN fails opens."""
        self._call("ksim_inject_fault", kind, command, request, times, value)

    def refuse(self, command: int, request: int = -1) -> None:
        """The chip refuses a command (or control request) for good."""
        self._call("ksim_refuse", command, request)

    def clear_faults(self) -> None:
        self._call("ksim_clear_faults")

    # Bulk pipes and interrupts.

    def feed_read(self, data: bytes, channel: int = 0) -> None:
        """Bytes the chip delivers to reads of a channel."""
        self._call("ksim_feed_read", channel, data, len(data))

    def take_written(self, channel: int = 0, size: int = 4096) -> bytes:
        """Bytes written to a channel that no stream handler consumed."""
        buffer = ctypes.create_string_buffer(size)
        n = self._call("ksim_take_written", channel, buffer, size)
        return buffer.raw[:n]

    def raise_interrupt(self, status: int) -> None:
        """Queues an interrupt report with a 12-bit status."""
        self._call("ksim_raise_interrupt", status)

    def interrupts_queued(self) -> int:
        return self._call("ksim_interrupts_queued")

    # Buses.

    def add_eeprom(self, eeprom_type: int) -> None:
        """An erased EEPROM of a type (0 to 12) at I2C address 0x50."""
        self._call("ksim_i2c_add_eeprom", eeprom_type)

    def eeprom_peek(self, offset: int, count: int) -> bytes:
        buffer = ctypes.create_string_buffer(count)
        self._call("ksim_eeprom_peek", offset, buffer, count)
        return buffer.raw

    def eeprom_poke(self, offset: int, data: bytes) -> None:
        self._call("ksim_eeprom_poke", offset, data, len(data))

    def i2c_stats(self) -> I2cStats:
        stats = I2cStats()
        self._call("ksim_i2c_stats", ctypes.byref(stats))
        return stats

    def add_i2c_register_device(self, address: int) -> None:
        """A device with 256 byte registers at a 7-bit address."""
        self._call("ksim_i2c_add_register_device", address)

    def i2c_register(self, address: int, reg: int) -> int:
        return self._call("ksim_i2c_get_register", address, reg)

    def set_i2c_register(self, address: int, reg: int, value: int) -> None:
        self._call("ksim_i2c_set_register", address, reg, value)

    def add_spi_flash(self, select: int, size: int) -> None:
        self._call("ksim_spi_add_flash", select, size)

    def add_spi_loopback(self, select: int) -> None:
        self._call("ksim_spi_add_loopback", select)

    def spi_flash_peek(self, select: int, offset: int, count: int) -> bytes:
        buffer = ctypes.create_string_buffer(count)
        self._call("ksim_spi_flash_peek", select, offset, buffer, count)
        return buffer.raw

    def pins(self) -> Tuple[int, int]:
        """Levels of lines 0-23 and directions of lines 0-19 (1 = output)."""
        levels, directions = ctypes.c_uint(), ctypes.c_uint()
        self._call("ksim_pins_get", ctypes.byref(levels), ctypes.byref(directions))
        return levels.value, directions.value

    def set_input_pins(self, levels: int) -> None:
        """The levels that input lines read."""
        self._call("ksim_pins_set_input", levels)

    def serial(self) -> Serial:
        baud, mode, timeout = ctypes.c_uint(), ctypes.c_int(), ctypes.c_uint()
        self._call(
            "ksim_serial_get", ctypes.byref(baud), ctypes.byref(mode), ctypes.byref(timeout)
        )
        return Serial(baud.value, mode.value, timeout.value)
