"""Fixtures: the library's test build with its simulated chip, a fresh chip per test.

KT750A_LIBRARY names the test build (libKT750A_sim.so); ctest passes the one of its build tree.
"""
import os

import pytest

# The claim table of this run is ours alone, and removed at the end (set before the library
# is loaded, which maps it).
SHARE = f"/kt750a-pytest-{os.getpid()}"
os.environ["KT750A_SHARE_NAME"] = SHARE

import kt750a  # noqa: E402
import kt750a.sim  # noqa: E402


@pytest.fixture(scope="session")
def library():
    if not os.environ.get("KT750A_LIBRARY"):
        pytest.exit("set KT750A_LIBRARY to the library's test build (libKT750A_sim.so)", 2)
    lib = kt750a.load_library()
    yield lib
    try:
        os.unlink("/dev/shm" + SHARE)
    except FileNotFoundError:
        pass


@pytest.fixture
def sim(library):
    s = kt750a.sim.Simulator(library)
    s.reset()
    yield s
    s.reset()


@pytest.fixture
def chip(sim):
    """A chip of version 0x30 with what the command-line tool simulates: a 32 KiB EEPROM
    (type 8) at 0x50, a register device at 0x48, a 1 MiB SPI flash on select 0, a loopback
    on select 1, and the serial port ready."""
    c = sim.add_device(version=0x30)
    c.add_eeprom(8)
    c.add_i2c_register_device(0x48)
    c.add_spi_flash(0, 1 << 20)
    c.add_spi_loopback(1)
    c.set_register(0x24, 0x80)
    return c


@pytest.fixture
def dev(chip):
    with kt750a.open(0) as d:
        yield d
