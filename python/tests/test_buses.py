"""I2C, EEPROMs, SPI and the general-purpose pins on the simulated chip."""
import pathlib
import re

import pytest

import kt750a
from kt750a import sim as ksim


def test_i2c_register_device_write_then_read_across_packets(chip, dev):
    dev.i2c_write(0x48, [0x10, 1, 2, 3])
    assert [chip.i2c_register(0x48, r) for r in (0x10, 0x11, 0x12)] == [1, 2, 3]
    for r in range(0x20, 0x48):
        chip.set_i2c_register(0x48, r, r ^ 0x5A)
    # 40 bytes take two reply packets of the chip.
    assert dev.i2c_read(0x48, 40, register=0x20) == bytes(r ^ 0x5A for r in range(0x20, 0x48))
    assert dev.i2c_transfer(0x48, b"\x10", 3) == b"\x01\x02\x03"


def test_i2c_scan_finds_the_devices_that_acknowledge(dev):
    assert dev.i2c_scan() == [0x48, 0x50]
    assert dev.i2c_scan(0x49, 0x4F) == []


def test_i2c_needs_a_chip_that_streams(sim):
    sim.add_device(version=0x10)
    with kt750a.open(0) as dev:
        with pytest.raises(kt750a.KT750AError, match="USBIO_StreamI2C failed: \\[0\\]"):
            dev.i2c_scan()
        with pytest.raises(kt750a.KT750AError, match="USBIO_StreamI2C"):
            dev.i2c_read(0x48, 1)


def test_i2c_absent_device_raises(dev):
    with pytest.raises(kt750a.KT750AError, match=r"USBIO_StreamI2C failed: .*device 0x33"):
        dev.i2c_read(0x33, 1)


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d.i2c_read(0x80, 1),
        lambda d: d.i2c_read(0x48, 4097),
        lambda d: d.i2c_write(0x48, bytes(4096)),
        lambda d: d.eeprom_read(13, 0, 1),
        lambda d: d.eeprom_read("24C99", 0, 1),
        lambda d: d.eeprom_write(8, 32767, b"ab"),
        lambda d: d.eeprom_read("24c01", 0, 129),
        lambda d: d.eeprom_read(12, -1, 2),
        lambda d: d.spi_exchange(b"\0", chip_select=4),
        lambda d: d.spi_exchange(b""),
        lambda d: d.read(4097),
        lambda d: d.write(b""),
        lambda d: d.read(1, 3),
        lambda d: d.write(b"x", -1),
        lambda d: d.write_read(b"\xa0", 32, 129),
        lambda d: d.setup_serial(49),
        lambda d: d.setup_serial(3000001),
        lambda d: d.setup_serial(9600, 5),
    ],
)
def test_arguments_outside_the_calls_are_refused_before_any_request(sim, dev, call):
    before = sim.requests()
    with pytest.raises(ValueError):
        call(dev)
    assert sim.requests() == before


def test_eeprom_types_agree_with_the_simulated_parts(sim):
    assert [t.number for t in kt750a.EEPROM_TYPES] == list(range(13))
    assert [t.capacity for t in kt750a.EEPROM_TYPES] == [
        sim.eeprom_capacity(n) for n in range(13)
    ]
    assert kt750a.eeprom_type("24c256") is kt750a.EEPROM_TYPES[8]


def test_eeprom_types_are_the_librarys_table():
    # The package keeps its own copy of the table the library and its tool are built from.
    header = pathlib.Path(__file__).resolve().parents[2] / "bridge" / "eeprom_types.h"
    rows = re.findall(r'\{"(\w+)",\s*(\d+),\s*(\d+),\s*(\d+)\}', header.read_text())
    assert len(rows) == 13
    assert [(t.part, t.capacity, t.page_size, t.address_bytes) for t in kt750a.EEPROM_TYPES] == [
        (part, int(capacity), int(page), int(address)) for part, capacity, page, address in rows
    ]


@pytest.mark.parametrize("number", range(13))
def test_eeprom_page_size_is_the_write_unit(sim, number):
    t = kt750a.EEPROM_TYPES[number]
    chip = sim.add_device()
    chip.add_eeprom(number)
    with kt750a.open(0) as dev:
        # A page at a page boundary is one write cycle (the part's page is not smaller) ...
        dev.eeprom_write(number, t.page_size, bytes(t.page_size))
        assert chip.i2c_stats().page_writes == 1
        # ... and from the middle of one page it takes two (nor larger).
        dev.eeprom_write(number, t.page_size // 2, bytes(t.page_size))
        assert chip.i2c_stats().page_writes == 3


@pytest.mark.parametrize("number, address, length", [(0, 20, 100), (4, 0x7F0, 16),
                                                     (5, 0x123, 2500), (8, 0x7000, 4096),
                                                     (12, 0x7FF00, 256)])
def test_eeprom_round_trip_with_progress(sim, number, address, length):
    chip = sim.add_device()
    chip.add_eeprom(number)
    data = bytes((i * 37 + number) & 0xFF for i in range(length))
    steps = []
    with kt750a.open(0) as dev:
        dev.eeprom_write(number, address, data, progress=lambda d, t: steps.append((d, t)),
                         verify=True)
        assert chip.eeprom_peek(address, length) == data
        # Nothing around the range was touched.
        if address:
            assert chip.eeprom_peek(address - 1, 1) == b"\xff"
        expected = [(min(d + 1024, length), length) for d in range(0, length, 1024)]
        assert steps == expected
        steps.clear()
        assert dev.eeprom_read(number, address, length, progress=lambda d, t: steps.append(
            (d, t))) == data
        assert steps == expected


@pytest.mark.parametrize("command, method", [(ksim.CMD_WRITE_DATA, "eeprom_write"),
                                             (ksim.CMD_WRITE_READ, "eeprom_read")])
def test_eeprom_failure_raises_with_the_call(chip, dev, command, method):
    chip.inject_fault(ksim.FAULT_FAIL, command)
    steps = []
    args = (b"abc",) if method == "eeprom_write" else (3,)
    with pytest.raises(kt750a.KT750AError) as e:
        getattr(dev, method)(8, 0x40, *args, progress=lambda d, t: steps.append(d))
    name = "USBIO_WriteEEPROM" if method == "eeprom_write" else "USBIO_ReadEEPROM"
    assert (e.value.call, e.value.winerror, steps) == (name, 31, [])
    assert "24C256 at 0x40" in str(e.value)


def test_eeprom_verify_reports_the_first_byte_that_differs(chip, dev):
    # A cell that does not keep what was written: changed behind the write's back.
    def spoil(done, total):
        chip.eeprom_poke(0x41, b"\x00")

    with pytest.raises(kt750a.KT750AError) as e:
        dev.eeprom_write(8, 0x40, b"abc", progress=spoil, verify=True)
    assert (e.value.call, e.value.winerror) == ("USBIO_WriteEEPROM", 0)
    assert "verify: 0x41 holds 0x00, not 0x62" in str(e.value)


def test_spi_flash_identification_and_loopback(dev):
    assert dev.spi_exchange(b"\x9f\0\0\0", chip_select=0)[1:] == b"\x4b\x40\x14"
    data = bytes(range(200))
    assert dev.spi_exchange(data, chip_select=1) == data
    # Nothing selected: the data line stays high.
    assert dev.spi_exchange(b"\x12\x34") == b"\xff\xff"


def test_spi_failure_raises(chip, dev):
    chip.inject_fault(ksim.FAULT_FAIL, ksim.CMD_WRITE_READ)
    with pytest.raises(kt750a.KT750AError, match="USBIO_StreamSPI4"):
        dev.spi_exchange(b"\x9f", chip_select=0)


def test_pins_set_and_read(chip, dev):
    dev.set_pins(0x3F, 0x15)
    levels, directions = chip.pins()
    assert (levels & 0x3F, directions & 0x3F) == (0x15, 0x3F)

    dev.set_pins(0x00, 0x00)
    chip.set_input_pins(0x80002A)
    assert dev.read_pins() == 0x80002A

    dev.set_outputs(0x1F, 0xFFFF, 0xF1234)
    levels, directions = chip.pins()
    # Line 12 is always sent low.
    assert (levels & 0xFFFFF, directions & 0xFFFFF) == (0xF0234, 0xFFFFF)
