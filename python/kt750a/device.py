"""Bridge devices: enumeration, open and close, and the bus calls on an open device."""
from __future__ import annotations

import ctypes
import enum
import threading
from typing import Callable, Dict, List, NamedTuple, Optional, Sequence, Set, Union

from .eeprom import EepromChoice, check_range, eeprom_type
from .errors import KT750AError
from .library import INT_ROUTINE, INVALID_HANDLE_VALUE, Library, default_library

MAX_DEVICES = 16
# The most one request moves (bulk transfers, I2C and SPI streams).
MAX_TRANSFER = 4096
# EEPROM transfers go in steps of this size, so that progress can be reported.
EEPROM_STEP = 1024

ERROR_INVALID_HANDLE = 6
ERROR_DEVICE_NOT_CONNECTED = 1167

BytesLike = Union[bytes, bytearray, memoryview, Sequence[int]]
Progress = Callable[[int, int], None]

# Open indexes per loaded library: the library keeps one handle per index and process.
_open: Dict[int, Set[int]] = {}
_open_lock = threading.Lock()


class Parity(enum.IntEnum):
    """Line modes of the chip's serial port (8 data bits)."""

    NONE = 0
    ODD = 1
    EVEN = 2
    MARK = 3
    SPACE = 4


class DeviceInfo(NamedTuple):
    """A present bridge device: its index and its device path."""

    index: int
    path: str


def _text(raw: Optional[bytes]) -> str:
    return raw.decode("latin-1") if raw else ""


def devices(library: Optional[Library] = None) -> List[DeviceInfo]:
    """The present devices in enumeration order (index 0 first)."""
    lib = library or default_library()
    found = []
    for index in range(MAX_DEVICES):
        path = _text(lib.call("USBIO_GetDeviceName", index)[0])
        if not path:
            break
        found.append(DeviceInfo(index, path))
    return found


def open(index: int = 0, *, claim: bool = False, library: Optional[Library] = None) -> "Device":
    """Opens the device at an index; use it as a context manager to close it.

    ``claim=True`` opens through the machine-wide claim table instead (``USBIO_OpenDeviceEx``):
    the index keeps its device for every process until it is closed.
    """
    return Device(index, claim=claim, library=library)


def _bytes(data: BytesLike) -> bytes:
    return bytes(data)


def _check_count(what: str, count: int, low: int = 0, high: int = MAX_TRANSFER) -> None:
    if not low <= count <= high:
        raise ValueError(f"{what} is {low} to {high} bytes, not {count}")


class Device:
    """An open bridge device. Calls on one device must not run from several threads at once;
    the interrupt handler runs on a thread of the library's own."""

    def __init__(self, index: int, *, claim: bool = False, library: Optional[Library] = None):
        if not 0 <= index < MAX_DEVICES:
            raise ValueError(f"device index is 0 to {MAX_DEVICES - 1}, not {index}")
        self._lib = library or default_library()
        self.index = index
        self.claimed = claim
        self._interrupt_routine = None
        with _open_lock:
            indexes = _open.setdefault(id(self._lib), set())
            if index in indexes:
                raise ValueError(f"device index {index} is already open in this process")
            call = "USBIO_OpenDeviceEx" if claim else "USBIO_OpenDevice"
            handle, error = self._lib.call(call, index)
            if handle is None or handle == INVALID_HANDLE_VALUE:
                raise KT750AError(call, error, f"index {index}")
            indexes.add(index)
        self.handle: Optional[int] = handle
        name = "USBIO_GetDeviceNameEx" if claim else "USBIO_GetDeviceName"
        self.path: str = _text(self._lib.call(name, index)[0])
        #: The chip's version word; I2C, SPI and pin streams need 0x20 or later.
        self.chip_version: int = int(self._lib.call("USBIO_GetVerIC", index)[0])

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"chip version 0x{self.chip_version:04X}"
        return f"<kt750a.Device {self.index} {self.path!r} {state}>"

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return self.handle is None

    def close(self) -> None:
        """Stops the interrupt handler and closes the device (a claim is released)."""
        if self.closed:
            return
        self._lib.call("USBIO_CloseDeviceEx" if self.claimed else "USBIO_CloseDevice", self.index)
        self._interrupt_routine = None
        self.handle = None
        with _open_lock:
            _open[id(self._lib)].discard(self.index)

    def _idx(self) -> int:
        if self.closed:
            raise ValueError("the device is closed")
        return self.index

    def _check(self, call: str, *args: object, detail: str = "") -> object:
        return self._lib.check(call, self._idx(), *args, detail=detail)

    # Device requests.

    def status(self) -> int:
        """The chip's status word (``USBIO_GetStatus``)."""
        value = ctypes.c_uint32()
        self._check("USBIO_GetStatus", ctypes.byref(value))
        return value.value

    def reset(self) -> None:
        """Resets the USB device (``USBIO_ResetDevice``)."""
        self._check("USBIO_ResetDevice")

    def set_timeout(self, first: int, second: int) -> None:
        """Passes the driver its two timeouts (``USBIO_SetTimeout``)."""
        self._check("USBIO_SetTimeout", first, second)

    def _descriptor(self, call: str, size: int) -> bytes:
        _check_count("a descriptor", size, 1, 1024)
        buffer = ctypes.create_string_buffer(size)
        length = ctypes.c_uint32(size)
        self._check(call, buffer, ctypes.byref(length))
        return buffer.raw[: min(length.value, size)]

    def device_descriptor(self, size: int = 18) -> bytes:
        """The USB device descriptor (``USBIO_GetDeviceDescr``)."""
        return self._descriptor("USBIO_GetDeviceDescr", size)

    def config_descriptor(self, size: int = 1024) -> bytes:
        """The USB configuration descriptor (``USBIO_GetConfigDescr``)."""
        return self._descriptor("USBIO_GetConfigDescr", size)

    def set_stream_mode(self, mode: int) -> None:
        """Sets the stream mode byte (``USBIO_SetStream``): bits 0-1 I2C speed, bit 2 SPI
        two-stream mode, bit 7 SPI bytes least significant bit first."""
        self._check("USBIO_SetStream", mode)

    # I2C.

    def i2c_transfer(self, address: int, write: BytesLike = b"", read_length: int = 0) -> bytes:
        """One I2C transaction with the device at a 7-bit address: the bytes of ``write``,
        then (when ``read_length`` is not 0) a repeated start and ``read_length`` bytes read,
        which are returned. With neither it only probes the address."""
        if not 0 <= address <= 0x7F:
            raise ValueError(f"I2C address is 7 bits, not 0x{address:X}")
        out = bytes([address << 1]) + _bytes(write)
        _check_count("an I2C write", len(out), 1)
        _check_count("an I2C read", read_length)
        buffer = ctypes.create_string_buffer(max(read_length, 1))
        self._check(
            "USBIO_StreamI2C",
            len(out),
            out,
            read_length,
            buffer if read_length else None,
            detail=f"I2C device 0x{address:02X}",
        )
        return buffer.raw[:read_length]

    def i2c_write(self, address: int, data: BytesLike) -> None:
        """Writes bytes to the device at a 7-bit address (a register device takes the
        register number first)."""
        self.i2c_transfer(address, data)

    def i2c_read(
        self, address: int, length: int, register: Union[int, BytesLike, None] = None
    ) -> bytes:
        """Reads bytes from the device at a 7-bit address, from ``register`` (a byte, or the
        bytes of a longer register address) when given."""
        if register is None:
            prefix = b""
        elif isinstance(register, int):
            prefix = bytes([register])
        else:
            prefix = _bytes(register)
        return self.i2c_transfer(address, prefix, length)

    def i2c_scan(self, first: int = 0x08, last: int = 0x77) -> List[int]:
        """The 7-bit addresses from ``first`` to ``last`` at which a device acknowledges."""
        idx = self._idx()
        found = []
        for address in range(first, last + 1):
            ok, error = self._lib.call("USBIO_StreamI2C", idx, 1, bytes([address << 1]), 0, None)
            if ok:
                found.append(address)
            elif error in (ERROR_INVALID_HANDLE, ERROR_DEVICE_NOT_CONNECTED) or (
                (self.chip_version & 0xFF) < 0x20
            ):
                # The device is gone or cannot stream: that is no empty bus.
                raise KT750AError("USBIO_StreamI2C", error, f"I2C scan at 0x{address:02X}")
        return found

    # EEPROM.

    def eeprom_read(
        self,
        eeprom: EepromChoice,
        address: int,
        length: int,
        progress: Optional[Progress] = None,
    ) -> bytes:
        """Reads ``length`` bytes from ``address`` of the EEPROM (a type number 0 to 12, a
        part name such as "24C256", or an :class:`EepromType`). ``progress(done, total)`` is
        called after every step of up to 1024 bytes."""
        t = eeprom_type(eeprom)
        check_range(t, address, length)
        buffer = ctypes.create_string_buffer(max(length, 1))
        base = ctypes.addressof(buffer)
        for done in range(0, length, EEPROM_STEP):
            n = min(EEPROM_STEP, length - done)
            self._check(
                "USBIO_ReadEEPROM", t.number, address + done, n, base + done,
                detail=f"{t.part} at 0x{address + done:X}",
            )
            if progress is not None:
                progress(done + n, length)
        return buffer.raw[:length]

    def eeprom_write(
        self,
        eeprom: EepromChoice,
        address: int,
        data: BytesLike,
        progress: Optional[Progress] = None,
        verify: bool = False,
    ) -> None:
        """Writes ``data`` at ``address`` of the EEPROM (page by page, as the part needs);
        refuses data that does not fit the part. ``progress(done, total)`` is called after
        every step of up to 1024 bytes; ``verify=True`` reads the bytes back and raises
        :class:`KT750AError` at the first that differs."""
        t = eeprom_type(eeprom)
        payload = _bytes(data)
        check_range(t, address, len(payload))
        buffer = ctypes.create_string_buffer(payload, max(len(payload), 1))
        base = ctypes.addressof(buffer)
        for done in range(0, len(payload), EEPROM_STEP):
            n = min(EEPROM_STEP, len(payload) - done)
            self._check(
                "USBIO_WriteEEPROM", t.number, address + done, n, base + done,
                detail=f"{t.part} at 0x{address + done:X}",
            )
            if progress is not None:
                progress(done + n, len(payload))
        if verify:
            back = self.eeprom_read(t, address, len(payload))
            for i, (want, got) in enumerate(zip(payload, back)):
                if want != got:
                    raise KT750AError(
                        "USBIO_WriteEEPROM", 0,
                        f"verify: 0x{address + i:X} holds 0x{got:02X}, not 0x{want:02X}",
                    )

    # SPI.

    def spi_exchange(self, data: BytesLike, chip_select: Optional[int] = None) -> bytes:
        """Sends the bytes on SPI and returns the bytes clocked in meanwhile, driving chip
        select 0 to 3 around the transfer when given."""
        out = _bytes(data)
        _check_count("an SPI transfer", len(out), 1)
        if chip_select is None:
            select = 0
        elif 0 <= chip_select <= 3:
            select = 0x80 | chip_select
        else:
            raise ValueError(f"chip select is 0 to 3, not {chip_select}")
        buffer = ctypes.create_string_buffer(out, len(out))
        self._check("USBIO_StreamSPI4", select, len(out), buffer)
        return buffer.raw

    # General-purpose pins.

    def read_pins(self) -> int:
        """The status word of the input lines (``USBIO_GetInput``): bits 0-15 and 23."""
        value = ctypes.c_uint32()
        self._check("USBIO_GetInput", ctypes.byref(value))
        return value.value

    def set_pins(self, direction: int, levels: int) -> None:
        """Directions (1 = output) and output levels of the lines D5-D0 (six low bits)."""
        self._check("USBIO_Set_D5_D0", direction, levels)

    def set_outputs(self, enable: int, direction: int, data: int) -> None:
        """Output levels and directions of up to 20 lines, in the groups that ``enable``
        selects (``USBIO_SetOutput``)."""
        self._check("USBIO_SetOutput", enable, direction, data)

    # Bulk transfers.

    _READS = ("USBIO_ReadData", "USBIO_ReadData0", "USBIO_ReadData1")
    _WRITES = ("USBIO_WriteData", "USBIO_WriteData0", "USBIO_WriteData1")

    @staticmethod
    def _channel(calls: Sequence[str], channel: int) -> str:
        if channel not in (0, 1, 2):
            raise ValueError(f"bulk channel is 0, 1 or 2, not {channel}")
        return calls[channel]

    def read(self, length: int, channel: int = 0) -> bytes:
        """Reads up to ``length`` bytes from a bulk channel (0 plain, 1 and 2 the numbered
        pipes of the parallel modes); returns the bytes that came, perhaps fewer. Channel 0
        always takes at least a 32-byte packet from the chip: a shorter read loses the rest
        of it."""
        _check_count("a bulk read", length, 1)
        buffer = ctypes.create_string_buffer(length)
        count = ctypes.c_uint32(length)
        self._check(self._channel(self._READS, channel), buffer, ctypes.byref(count))
        return buffer.raw[: min(count.value, length)]

    def write(self, data: BytesLike, channel: int = 0) -> int:
        """Writes bytes to a bulk channel; returns the count the driver wrote."""
        out = _bytes(data)
        _check_count("a bulk write", len(out), 1)
        count = ctypes.c_uint32(len(out))
        self._check(self._channel(self._WRITES, channel), out, ctypes.byref(count))
        return min(count.value, len(out))

    def write_read(self, data: BytesLike, chunk_size: int, chunk_count: int) -> bytes:
        """Writes bytes, then reads up to ``chunk_size * chunk_count`` bytes, in one request
        (``USBIO_WriteRead``); returns the bytes read."""
        out = _bytes(data)
        total = chunk_size * chunk_count
        _check_count("a write-read's write", len(out))
        _check_count("a write-read's read", total, 1)
        buffer = ctypes.create_string_buffer(total)
        count = ctypes.c_uint32(0)
        self._check(
            "USBIO_WriteRead", len(out), out, chunk_size, chunk_count, ctypes.byref(count), buffer
        )
        return buffer.raw[: min(count.value, total)]

    # Serial port.

    def setup_serial(self, baud: int, parity: Parity = Parity.NONE) -> None:
        """Sets the chip's serial port: 50 to 3000000 baud, 8 data bits, a parity."""
        if not 50 <= baud <= 3000000:
            raise ValueError(f"baud rate is 50 to 3000000, not {baud}")
        self._check("USBIO_SetupSerial", Parity(parity), baud, detail=f"{baud} baud")

    # Interrupts.

    def read_interrupt(self) -> int:
        """Waits for one interrupt report, within the driver's timeout; its 12-bit status."""
        value = ctypes.c_uint32()
        self._check("USBIO_ReadInter", ctypes.byref(value))
        return value.value

    def on_interrupt(self, handler: Optional[Callable[[int], None]]) -> None:
        """Calls ``handler(status)`` for every interrupt report, on a thread of the library
        (so it must not block long, and exceptions it raises are only reported); ``None``
        stops it. Closing the device stops it too."""
        if handler is None:
            self._check("USBIO_SetIntRoutine", INT_ROUTINE())
            self._interrupt_routine = None
            return
        routine = INT_ROUTINE(lambda status: handler(int(status)))
        self._check("USBIO_SetIntRoutine", routine)
        # The library calls it until it is replaced: keep it alive as long.
        self._interrupt_routine = routine
