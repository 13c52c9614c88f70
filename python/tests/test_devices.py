"""Enumeration, open and close, errors, interrupts."""
import threading

import pytest

import kt750a
from kt750a import sim as ksim


def test_devices_enumerate_in_order_and_open_by_index(sim):
    sim.add_device(version=0x30, path=r"\\?\kt750#first")
    second = sim.add_device(version=0x25, path=r"\\?\kt750#second")
    assert kt750a.devices() == [(0, r"\\?\kt750#first"), (1, r"\\?\kt750#second")]

    with kt750a.open(1) as dev:
        assert (dev.index, dev.path, dev.chip_version) == (1, r"\\?\kt750#second", 0x25)
        assert second.state().open_handles == 1
    assert dev.closed
    assert second.state().open_handles == 0
    with pytest.raises(ValueError, match="closed"):
        dev.status()


@pytest.mark.parametrize(
    "index, fault, error, match",
    [
        (16, None, ValueError, "0 to 15"),
        (1, None, kt750a.KT750AError, r"USBIO_OpenDevice failed: \[\d+\]"),
        (0, ksim.FAULT_OPEN, kt750a.KT750AError, r"USBIO_OpenDevice failed: \[\d+\]"),
    ],
)
def test_open_refusals(chip, index, fault, error, match):
    if fault is not None:
        chip.inject_fault(fault, 0)
    with pytest.raises(error, match=match):
        kt750a.open(index)
    assert chip.state().open_handles == 0


def test_an_index_opens_once_per_process(chip):
    with kt750a.open(0) as dev:
        with pytest.raises(ValueError, match="already open"):
            kt750a.open(0, claim=True)
        assert dev.status() == 0
    with kt750a.open(0) as again:
        assert again.chip_version == 0x30


def test_claimed_open_holds_the_device_until_close(sim, chip, library):
    with kt750a.open(0, claim=True) as dev:
        assert dev.path == chip.path
        assert library.call("USBIO_GetDeviceNameEx", 0)[0].decode() == chip.path
    assert library.call("USBIO_GetDeviceNameEx", 0)[0] in (None, b"")


def test_failure_names_the_call_and_the_system_error(chip, dev):
    chip.unplug()
    with pytest.raises(kt750a.KT750AError) as e:
        dev.status()
    assert (e.value.call, e.value.winerror) == ("USBIO_GetStatus", 1167)
    assert "USBIO_GetStatus failed: [1167] the device is not connected" in str(e.value)
    assert isinstance(e.value, OSError)
    # A scan on a device that is gone is an error, not an empty bus.
    with pytest.raises(kt750a.KT750AError, match="USBIO_StreamI2C"):
        dev.i2c_scan()


def test_interrupt_handler_gets_every_status_in_order_until_removed(chip, dev):
    got, three = [], threading.Event()

    def handler(status):
        got.append(status)
        if len(got) == 3:
            three.set()

    dev.on_interrupt(handler)
    for status in (0x001, 0xABC, 0xFFF):
        chip.raise_interrupt(status)
    assert three.wait(20), f"got only {got}"
    assert got == [0x001, 0xABC, 0xFFF]

    dev.on_interrupt(None)
    chip.raise_interrupt(0x123)
    assert chip.interrupts_queued() == 1 and got == [0x001, 0xABC, 0xFFF]
    assert dev.read_interrupt() == 0x123
    with pytest.raises(kt750a.KT750AError) as e:
        dev.read_interrupt()  # nothing queued: the driver's timeout runs out
    assert (e.value.call, e.value.winerror) == ("USBIO_ReadInter", 121)


def test_close_stops_the_interrupt_handler(chip):
    got = []
    dev = kt750a.open(0)
    dev.on_interrupt(got.append)
    dev.close()
    chip.raise_interrupt(0x5A5)
    assert chip.interrupts_queued() == 1 and got == []
