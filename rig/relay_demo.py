#!/usr/bin/env python3
"""The relay part of the rig's demo: a phone querying the versions, frames relayed phone ->
aircraft, aircraft -> phone, MCU -> phone and phone -> aircraft + MCU, each shown decoded as
its receiver got it.

Used by `rovendale_rig.py demo`; runs alone as well: python3 rig/relay_demo.py
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rovendale_rig as rig  # noqa: E402


def _show(sender, receivers, label, frame, send, timeout):
    """Sends one frame, waits until every receiver has it and prints what each got."""
    print("\n  %s" % label)
    print("    %-8s -> %s" % (sender, rig.describe(frame)))
    send(frame)
    for peer in receivers:
        got = peer.wait_for_frame(lambda f: f == frame, timeout=timeout)
        print("    %-8s <- %s" % (peer.name, rig.describe(got) if got else "(nothing arrived)"))


def run(r, timeout=10.0):
    """Runs the relay scenario on a started rig whose phone is connected."""
    print("\nThe daemon as a relay between the phone, the aircraft and the MCU:")
    if not r.air.wait_connected(timeout=timeout):
        print("  the daemon did not connect to the aircraft")
        return False
    if r.phone.sock is None and not r.phone.connect(timeout=timeout):
        print("  the phone could not connect")
        return False

    for label, query in (("The phone asks for the firmware version (type 0x06):",
                          rig.build_frame(0x6E, 0x06, b"\x01")),
                         ("The phone asks for the hardware version (type 0x07):",
                          rig.build_frame(0x6E, 0x07, b"\x02"))):
        print("\n  %s" % label)
        print("    phone    -> %s" % rig.describe(query))
        r.phone.send_frame(query)
        reply = r.phone.wait_for_frame(lambda f: f[3] == query[3] and len(f) > 7, timeout)
        if reply:
            print("    phone    <- %s" % rig.describe(reply))
            print("                text %r" % reply[5:-2].decode("ascii", "replace"))
        else:
            print("    phone    <- (no reply)")

    _show("phone", [r.air], "A frame for the aircraft (route 'a') from the phone:",
          rig.build_frame(0x61, 0x10, b"\x00\x11\x22\x33"), r.phone.send_frame, timeout)
    _show("aircraft", [r.phone], "A frame from the aircraft reaches the phone:",
          rig.build_frame(0x61, 0x20, b"\x00\x44\x55"), r.air.send_frame, timeout)
    _show("mcu", [r.phone], "A status frame from the MCU (route 'n') reaches the phone:",
          rig.build_frame(0x6E, 0x30, b"\x00\x66"), r.mcu.send, timeout)
    _show("phone", [r.air, r.mcu], "A route-'b' frame from the phone goes to the aircraft "
          "(text) and the MCU (binary):", rig.build_frame(0x62, 0x10, b"\x00\x77"),
          r.phone.send_frame, timeout)
    return True


def main():
    with rig.Rig(debug=False) as r:
        r.mcu.wait_frames(3)
        ok = run(r)
        print("\n" + r.report())
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
