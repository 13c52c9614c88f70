#!/usr/bin/env python3
"""The relay part of the rig's demo: a phone querying the versions, frames relayed phone ->
aircraft, aircraft -> phone, MCU -> phone and phone -> aircraft + MCU, each shown decoded as
its receiver got it and checked.

Used by `rovendale_rig.py demo`; runs alone as well: python3 rig/relay_demo.py [--timeout S]
Exit status: 0 every expected frame arrived, 1 one did not or the daemon failed, 2 bad input.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rovendale_rig as rig  # noqa: E402


def _show(checks, sender, receivers, label, frame, send):
    """Sends one frame and checks that every receiver gets it."""
    print("\n  %s" % label)
    print("    %-8s -> %s" % (sender, rig.describe(frame)))
    send(frame)
    for peer in receivers:
        checks.expect(peer, frame)


def run(r, checks):
    """Runs the relay scenario on a started rig; checks (rig.Checks) records what arrived."""
    print("\nThe daemon as a relay between the phone, the aircraft and the MCU:")
    r.wait_aircraft(checks.timeout)
    if r.phone.sock is None:
        r.connect_phone(checks.timeout)

    for label, ftype, seq, text in (
            ("The phone asks for the firmware version (type 0x06):", 0x06, 1, b"T3W70715"),
            ("The phone asks for the hardware version (type 0x07):", 0x07, 2,
             b"T3HARD:YT3W60825")):
        query = rig.build_frame(rig.ROUTE_LOCAL, ftype, bytes([seq]))
        print("\n  %s" % label)
        print("    phone    -> %s" % rig.describe(query))
        r.phone.send_frame(query)
        checks.expect(r.phone, rig.build_frame(rig.ROUTE_LOCAL, ftype, bytes([seq]) + text))

    _show(checks, "phone", [r.air], "A frame for the aircraft (route 'a') from the phone:",
          rig.build_frame(0x61, 0x10, b"\x00\x11\x22\x33"), r.phone.send_frame)
    _show(checks, "aircraft", [r.phone], "A frame from the aircraft reaches the phone:",
          rig.build_frame(0x61, 0x20, b"\x00\x44\x55"), r.air.send_frame)
    _show(checks, "mcu", [r.phone], "A status frame from the MCU (route 'n') reaches the phone:",
          rig.build_frame(0x6E, 0x30, b"\x00\x66"), r.mcu.send)
    _show(checks, "phone", [r.air, r.mcu], "A route-'b' frame from the phone goes to the "
          "aircraft (text) and the MCU (binary):", rig.build_frame(0x62, 0x10, b"\x00\x77"),
          r.phone.send_frame)


def main(argv=None):
    p = rig.OneLineParser(prog="relay_demo.py", description=__doc__.split("\n\n")[0])
    p.add_argument("--timeout", type=rig.positive_float, default=30.0,
                   help="seconds to wait for each peer and reply (default 30)")
    opts = p.parse_args(argv)
    with rig.Rig(debug=False) as r:
        r.wait_start_commands(opts.timeout)
        checks = rig.Checks(r, opts.timeout)
        run(r, checks)
        print("\n" + r.report())
        total = checks.finish()
        r.check()
        print("\nAll %d expected frames arrived." % total)


if __name__ == "__main__":
    sys.exit(rig.run_cli("relay_demo.py", main))
