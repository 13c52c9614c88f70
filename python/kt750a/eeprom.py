"""The serial EEPROM types the library's EEPROM calls know (type numbers 0 to 12)."""
from __future__ import annotations

from typing import NamedTuple, Union


class EepromType(NamedTuple):
    """One EEPROM type: its number for the library, the 24-series part, its capacity in
    bytes, its write page in bytes and the address bytes sent after the device byte."""

    number: int
    part: str
    capacity: int
    page_size: int
    address_bytes: int


EEPROM_TYPES = (
    EepromType(0, "24C01", 128, 8, 1),
    EepromType(1, "24C02", 256, 8, 1),
    EepromType(2, "24C04", 512, 16, 1),
    EepromType(3, "24C08", 1024, 16, 1),
    EepromType(4, "24C16", 2048, 16, 1),
    EepromType(5, "24C32", 4096, 32, 2),
    EepromType(6, "24C64", 8192, 32, 2),
    EepromType(7, "24C128", 16384, 64, 2),
    EepromType(8, "24C256", 32768, 64, 2),
    EepromType(9, "24C512", 65536, 128, 2),
    EepromType(10, "24C1024", 131072, 128, 2),
    EepromType(11, "24C2048", 262144, 128, 2),
    EepromType(12, "24C4096", 524288, 128, 2),
)

EepromChoice = Union[int, str, EepromType]


def eeprom_type(which: EepromChoice) -> EepromType:
    """The type for a number (0 to 12), a part name ("24C256", any case) or a type."""
    if isinstance(which, EepromType):
        return which
    if isinstance(which, str):
        for t in EEPROM_TYPES:
            if t.part.lower() == which.strip().lower():
                return t
        raise ValueError(f"unknown EEPROM part {which!r}")
    if isinstance(which, int) and 0 <= which < len(EEPROM_TYPES):
        return EEPROM_TYPES[which]
    raise ValueError(f"EEPROM type is 0 to {len(EEPROM_TYPES) - 1}, not {which!r}")


def check_range(t: EepromType, address: int, length: int) -> None:
    """Refuses a transfer that does not fit the part: the chip would wrap it around."""
    if address < 0 or length < 0 or address + length > t.capacity:
        raise ValueError(
            f"{length} bytes at 0x{address:X} do not fit a {t.part} "
            f"(type {t.number}, {t.capacity} bytes)"
        )
