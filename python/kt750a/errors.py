"""The one exception of the package: a library call that failed."""
from __future__ import annotations

import sys

# Win32 error codes a failing call leaves behind most often, for the messages on systems
# whose own message table does not know them (Linux).
_MESSAGES = {
    0: "no system error: the library refused the call or the chip moved fewer bytes than asked",
    1: "incorrect function",
    2: "the system cannot find the file specified",
    5: "access is denied",
    6: "the handle is invalid",
    8: "not enough memory resources are available",
    31: "a device attached to the system is not functioning",
    87: "the parameter is incorrect",
    121: "the semaphore timeout period has expired",
    122: "the data area passed to a system call is too small",
    259: "no more data is available",
    995: "the I/O operation has been aborted",
    997: "overlapped I/O operation is in progress",
    1167: "the device is not connected",
    1784: "the supplied user buffer is not valid for the requested operation",
}


def system_message(code: int) -> str:
    """The text of a Win32 error code."""
    if code and sys.platform == "win32":
        import ctypes

        return ctypes.FormatError(code).strip()
    return _MESSAGES.get(code, f"system error {code}")


class KT750AError(OSError):
    """A call of the KT750A library (or of the simulated chip) failed.

    ``call`` names the exported function that failed, ``winerror`` is the Win32 error code
    the failing system call left (0 when there was none: the library refused the arguments,
    or the chip answered with fewer bytes than asked).
    """

    def __init__(self, call: str, winerror: int = 0, detail: str = "") -> None:
        message = f"{call} failed: [{winerror}] {system_message(winerror)}"
        if detail:
            message += f" ({detail})"
        super().__init__(message)
        self.call = call
        self.winerror = winerror
