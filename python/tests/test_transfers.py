"""Bulk transfers, the serial port and the device requests on the simulated chip."""
import pytest

import kt750a
from kt750a import sim as ksim


@pytest.mark.parametrize("channel, read_command", [(0, ksim.CMD_READ_DATA),
                                                   (1, ksim.CMD_READ_DATA0),
                                                   (2, ksim.CMD_READ_DATA1)])
def test_bulk_channels_read_and_write(chip, dev, channel, read_command):
    chip.feed_read(b"from the chip", channel)
    assert dev.read(100, channel) == b"from the chip"
    assert dev.write(b"to the chip", channel) == 11
    assert chip.take_written(channel) == b"to the chip"
    # A read that fails raises, naming the call of the channel.
    chip.inject_fault(ksim.FAULT_FAIL, read_command)
    chip.feed_read(b"x", channel)
    with pytest.raises(kt750a.KT750AError) as e:
        dev.read(1, channel)
    assert e.value.call == ("USBIO_ReadData", "USBIO_ReadData0", "USBIO_ReadData1")[channel]


def test_bulk_read_returns_what_came(chip, dev):
    chip.feed_read(bytes(range(50)))
    assert dev.read(40) == bytes(range(40))
    assert dev.read(4096) == bytes(range(40, 50))


def test_write_read_returns_the_chip_answer(chip, dev):
    dev.set_pins(0x00, 0x00)
    chip.set_input_pins(0x80002A)
    # The input-read command answers with the status bytes.
    assert dev.write_read(b"\xa0", 32, 1)[:3] == b"\x2a\x00\x80"


@pytest.mark.parametrize("baud, parity, rate, mode, timeout", [
    (9600, kt750a.Parity.NONE, 9615, 0, 0x10),
    (115200, kt750a.Parity.EVEN, 115385, 2, 0x08),
    (300, kt750a.Parity.SPACE, 300, 4, 0xFE),
    (921600, kt750a.Parity.ODD, 921600, 1, 0x0C),
])
def test_serial_setup(chip, dev, baud, parity, rate, mode, timeout):
    dev.setup_serial(baud, parity)
    assert chip.serial() == (rate, mode, timeout)


def test_serial_setup_refused_by_the_chip_raises(chip, dev):
    chip.set_register(0x24, 0x00)  # the chip's serial port is not ready
    with pytest.raises(kt750a.KT750AError) as e:
        dev.setup_serial(9600)
    assert (e.value.call, e.value.winerror) == ("USBIO_SetupSerial", 0)
    assert chip.serial().mode == -1


def test_device_requests(chip, dev):
    descriptor = dev.device_descriptor()
    assert (len(descriptor), descriptor[:2]) == (18, b"\x12\x01")
    assert dev.config_descriptor()[:2] == b"\x09\x02"
    dev.set_timeout(500, 1000)
    dev.reset()
    state = chip.state()
    assert (list(state.timeout), state.resets) == ([500, 1000], 1)
    chip.refuse(ksim.CMD_RESET_DEVICE)
    with pytest.raises(kt750a.KT750AError, match=r"USBIO_ResetDevice failed: \[31\]"):
        dev.reset()
