"""Choosing and loading the library, and the package as it is installed."""
import ctypes.util
import os
import shutil
import subprocess
import sys
import zipfile

import pytest

import kt750a
from kt750a import library as klib


@pytest.fixture
def restore_default(library):
    yield
    kt750a.load_library(library.path)


def test_the_environment_chooses_the_library_and_an_argument_wins(library, restore_default,
                                                                  monkeypatch):
    product = os.path.join(os.path.dirname(library.path), "libKT750A.so")
    monkeypatch.setenv("KT750A_LIBRARY", product)
    lib = kt750a.load_library(simulated=True)
    assert (lib.path, lib.simulated, kt750a.default_library()) == (product, False, lib)
    # The product library finds no device off Windows: there is no driver.
    assert kt750a.devices() == []
    with pytest.raises(OSError, match="not the library's test build"):
        kt750a.sim.Simulator()

    lib = kt750a.load_library(library.path)
    assert (lib.simulated, lib.version()) == (True, 0x21)


def test_default_names_without_environment(restore_default, monkeypatch):
    monkeypatch.delenv("KT750A_LIBRARY", raising=False)
    seen = []
    monkeypatch.setattr(klib, "Library", lambda path: seen.append(path))
    kt750a.load_library()
    kt750a.load_library(simulated=True)
    assert seen == ["libKT750A.so", "libKT750A_sim.so"]


@pytest.mark.parametrize("path, match", [
    ("/nonexistent/libKT750A.so", "cannot load the KT750A library '/nonexistent/libKT750A.so'"),
    (ctypes.util.find_library("c"), "is not a KT750A library: USBIO_GetVersion missing"),
])
def test_what_is_no_library_is_refused(path, match):
    with pytest.raises(OSError, match=match):
        kt750a.Library(path)


def test_the_package_builds_offline_as_a_pure_wheel(tmp_path):
    # Build from a copy, so that the build leaves nothing in the source tree.
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    copy = tmp_path / "src"
    shutil.copytree(source, copy, ignore=shutil.ignore_patterns("__pycache__", "tests"))
    out = tmp_path / "dist"
    subprocess.run(
        [sys.executable, "-c",
         f"from setuptools import build_meta as b; print(b.build_wheel({str(out)!r}))"],
        cwd=copy, check=True, capture_output=True, timeout=120)
    wheels = os.listdir(out)
    assert len(wheels) == 1 and wheels[0].endswith("-py3-none-any.whl"), wheels
    names = zipfile.ZipFile(out / wheels[0]).namelist()
    modules = sorted(n for n in names if n.startswith("kt750a/"))
    assert modules == ["kt750a/__init__.py", "kt750a/device.py", "kt750a/eeprom.py",
                       "kt750a/errors.py", "kt750a/library.py", "kt750a/py.typed",
                       "kt750a/sim.py"]
