"""Loading the KT750A library and calling it.

Which library file is loaded, first match wins:

1. the ``path`` argument of :func:`load_library`;
2. the environment variable ``KT750A_LIBRARY`` (a path or a name the system's loader finds);
3. the product library by name: ``KT750A.dll`` on Windows (searched on ``PATH``), ``libKT750A.so``
   elsewhere; with ``simulated=True`` the test build with the simulated chip instead,
   ``KT750A_sim.dll`` / ``libKT750A_sim.so``.

On 32-bit Windows the library's calls are ``__stdcall``; they are loaded with ``ctypes.WinDLL``
there and with ``ctypes.CDLL`` everywhere else. The simulated chip's own calls (``ksim_...``) are
plain C calls on every platform.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from typing import Any, Callable, Dict, Optional, Tuple

from .errors import KT750AError

_WINDOWS = sys.platform == "win32"

U32 = ctypes.c_uint32
BOOL = ctypes.c_int
PU32 = ctypes.POINTER(ctypes.c_uint32)
# Arguments that take a device index or a driver handle are pointer wide.
DEVICE = ctypes.c_size_t
BUFFER = ctypes.c_void_p

if _WINDOWS:
    INT_ROUTINE = ctypes.WINFUNCTYPE(None, ctypes.c_uint32)
else:
    INT_ROUTINE = ctypes.CFUNCTYPE(None, ctypes.c_uint32)

INVALID_HANDLE_VALUE = ctypes.c_void_p(-1).value

# Result type and argument types of the calls this package uses.
_PROTOTYPES: Dict[str, Tuple[Any, Tuple[Any, ...]]] = {
    "USBIO_GetVersion": (U32, ()),
    "USBIO_GetDrvVersion": (U32, ()),
    "USBIO_OpenDevice": (ctypes.c_void_p, (U32,)),
    "USBIO_CloseDevice": (None, (U32,)),
    "USBIO_GetDeviceName": (ctypes.c_char_p, (U32,)),
    "USBIO_OpenDeviceEx": (ctypes.c_void_p, (U32,)),
    "USBIO_CloseDeviceEx": (None, (U32,)),
    "USBIO_GetDeviceNameEx": (ctypes.c_char_p, (U32,)),
    "USBIO_GetVerIC": (U32, (U32,)),
    "USBIO_GetDeviceDescr": (BOOL, (DEVICE, BUFFER, PU32)),
    "USBIO_GetConfigDescr": (BOOL, (DEVICE, BUFFER, PU32)),
    "USBIO_GetStatus": (BOOL, (DEVICE, PU32)),
    "USBIO_ResetDevice": (BOOL, (DEVICE,)),
    "USBIO_SetTimeout": (BOOL, (DEVICE, U32, U32)),
    "USBIO_SetExclusive": (BOOL, (DEVICE, U32)),
    "USBIO_FlushBuffer": (BOOL, (U32,)),
    "USBIO_ReadInter": (BOOL, (DEVICE, PU32)),
    "USBIO_SetIntRoutine": (BOOL, (U32, INT_ROUTINE)),
    "USBIO_SetStream": (BOOL, (U32, U32)),
    "USBIO_SetDelaymS": (BOOL, (U32, U32)),
    "USBIO_StreamI2C": (BOOL, (U32, U32, BUFFER, U32, BUFFER)),
    "USBIO_ReadEEPROM": (BOOL, (U32, U32, U32, U32, BUFFER)),
    "USBIO_WriteEEPROM": (BOOL, (U32, U32, U32, U32, BUFFER)),
    "USBIO_StreamSPI4": (BOOL, (U32, U32, U32, BUFFER)),
    "USBIO_GetInput": (BOOL, (U32, PU32)),
    "USBIO_SetOutput": (BOOL, (U32, U32, U32, U32)),
    "USBIO_Set_D5_D0": (BOOL, (U32, U32, U32)),
    "USBIO_ReadData": (BOOL, (DEVICE, BUFFER, PU32)),
    "USBIO_ReadData0": (BOOL, (DEVICE, BUFFER, PU32)),
    "USBIO_ReadData1": (BOOL, (DEVICE, BUFFER, PU32)),
    "USBIO_WriteData": (BOOL, (DEVICE, BUFFER, PU32)),
    "USBIO_WriteData0": (BOOL, (DEVICE, BUFFER, PU32)),
    "USBIO_WriteData1": (BOOL, (DEVICE, BUFFER, PU32)),
    "USBIO_WriteRead": (BOOL, (U32, U32, BUFFER, U32, U32, PU32, BUFFER)),
    "USBIO_SetupSerial": (BOOL, (U32, U32, U32)),
}


def _default_name(simulated: bool) -> str:
    if _WINDOWS:
        name = "KT750A_sim" if simulated else "KT750A"
        # Python does not search PATH for DLLs loaded by name: look there ourselves.
        return ctypes.util.find_library(name) or name + ".dll"
    return "libKT750A_sim.so" if simulated else "libKT750A.so"


class Library:
    """One loaded KT750A library (the product or the test build with the simulated chip).

    ``call(name, *args)`` runs an exported call and gives its result with the system error it
    left; ``check(name, *args)`` runs one that reports failure by a zero result and raises
    :class:`KT750AError` with the system error then.
    """

    def __init__(self, path: str) -> None:
        self.path = path
        try:
            if _WINDOWS:
                self._usbio = ctypes.WinDLL(path, use_last_error=True)
                self._c = ctypes.CDLL(path, handle=self._usbio._handle, use_last_error=True)
            else:
                self._usbio = ctypes.CDLL(path)
                self._c = self._usbio
        except OSError as e:
            raise OSError(f"cannot load the KT750A library {path!r}: {e}") from e
        for name, (result, arguments) in _PROTOTYPES.items():
            try:
                f = getattr(self._usbio, name)
            except AttributeError:
                raise OSError(f"{path!r} is not a KT750A library: {name} missing") from None
            f.restype = result
            f.argtypes = arguments
        if not _WINDOWS:
            # Off Windows the library carries its own Win32 layer, and its error code.
            self._c.GetLastError.restype = ctypes.c_uint32
            self._c.GetLastError.argtypes = ()
            self._c.SetLastError.restype = None
            self._c.SetLastError.argtypes = (ctypes.c_uint32,)

    @property
    def simulated(self) -> bool:
        """True for the test build, which carries the simulated chip's calls."""
        return hasattr(self._c, "ksim_add_device")

    def c_function(self, name: str, result: Any, *arguments: Any) -> Callable[..., Any]:
        """A plain C function of the library (the simulated chip's calls)."""
        f = getattr(self._c, name)
        f.restype = result
        f.argtypes = arguments
        return f

    def _set_last_error(self, code: int) -> None:
        if _WINDOWS:
            ctypes.set_last_error(code)
        else:
            self._c.SetLastError(code)

    def _last_error(self) -> int:
        return ctypes.get_last_error() if _WINDOWS else int(self._c.GetLastError())

    def call(self, name: str, *args: Any) -> Tuple[Any, int]:
        """Runs an exported call: its result and the Win32 error code it left (0 for none)."""
        self._set_last_error(0)
        result = getattr(self._usbio, name)(*args)
        return result, self._last_error()

    def check(self, name: str, *args: Any, detail: str = "") -> Any:
        """Runs a call that returns 0 on failure, raising :class:`KT750AError` then."""
        result, error = self.call(name, *args)
        if not result:
            raise KT750AError(name, error, detail)
        return result

    def version(self) -> int:
        """The library's version (``USBIO_GetVersion``, 0x21)."""
        return int(self.call("USBIO_GetVersion")[0])


_default: Optional[Library] = None
_default_lock = threading.Lock()


def load_library(path: Optional[str] = None, *, simulated: bool = False) -> Library:
    """Loads a KT750A library (see the module's documentation for the choice of file) and
    makes it the one that :func:`kt750a.devices` and :func:`kt750a.open` use by default."""
    global _default
    if path is None:
        path = os.environ.get("KT750A_LIBRARY") or _default_name(simulated)
    library = Library(path)
    with _default_lock:
        _default = library
    return library


def default_library() -> Library:
    """The library loaded last by :func:`load_library`, loading the default one first."""
    with _default_lock:
        library = _default
    return library if library is not None else load_library()
