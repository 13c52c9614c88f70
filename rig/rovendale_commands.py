#!/usr/bin/env python3
"""The phone's local commands in the simulation rig.

Starts the daemon with a simulated MCU, phone and aircraft (rovendale_rig), connects the phone
and runs the steps given, printing each reply; at the end it prints the configuration the
daemon has stored. With --state DIR the stand-ins' state (stored configuration, journal)
lives in DIR and is kept, so settings carry over to the next run.

Steps, in order:
    txpower:DBM            set the transmit power (16 to 27 is accepted)
    apkey:PASSWORD         set the access point password (5 or 8 to 20 characters)
    sta:SSID:KEY           set the station SSID and key (the SSID may not contain ':')
    ssids                  ask for the access point and station SSIDs
    mode:N                 0 access point only, 1 station plus access point, 2 restart Wi-Fi
    progress               ask for the upgrade progress
    station:STATE          the simulated station: COMPLETED (associated) or any other
                           supplicant state such as SCANNING; the MCU then sees the LED frames
    mcu                    the MCU sends a frame (the monitor waits for the first serial data)
    upgrade[:IMAGE]        place a package with IMAGE (default: a generated image) and its MD5
                           digest in the daemon's /tmp, request the upgrade and follow it
    upgrade-bad            the same with a digest that does not match: refused
    disconnect             the phone goes away (an upgrade then ends with a reboot)
    sleep:SECONDS
    config                 print the stored configuration now

Examples:
    rig/rovendale_commands.py txpower:20 sta:home:secret123 apkey:abcde ssids config
    rig/rovendale_commands.py --state /var/tmp/module mode:0 mode:1
    rig/rovendale_commands.py upgrade
"""

import argparse
import hashlib
import io
import os
import subprocess
import sys
import tarfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rovendale_rig as rig  # noqa: E402

TYPE_SET_TXPOWER = 0x21
TYPE_SET_AP_KEY = 0xAB
TYPE_SET_STA_SSID_KEY = 0xD0
TYPE_GET_SSIDS = 0xD1
TYPE_SET_WIFI_MODE = 0xD3
TYPE_GET_PROGRESS = 0xD2
TYPE_START_UPGRADE = 0xAC
TYPE_LED = 0xE5

PACKAGE = "vd38_wifi_upgrade"


def request(ftype, payload=b"", seq=0):
    """A local request of the phone: route 'n', the sequence byte at offset 4, the payload."""
    return rig.build_frame(rig.ROUTE_LOCAL, ftype, bytes([seq & 0xFF]) + bytes(payload))


def make_package(image, digest=None):
    """A gzip tar archive holding upgrade_rc.bin and md5_sig (the image's lowercase digest)."""
    digest = digest if digest is not None else hashlib.md5(image).hexdigest()
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for name, data in (("upgrade_rc.bin", image), ("md5_sig", (digest + "\n").encode())):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def daemon_tmp(r):
    """The daemon's private /tmp, seen from outside its mount namespace."""
    return "/proc/%d/root/tmp" % r.daemon.pid


def place_package(r, data):
    with open(os.path.join(daemon_tmp(r), PACKAGE), "wb") as f:
        f.write(data)


def set_station(r, state, bssid="02:00:00:00:01:00"):
    """The simulated station: its BSSID for the wireless information stand-in and the
    supplicant state."""
    iw = os.path.join(r.daemon.state_dir, "iwinfo")
    os.makedirs(iw, exist_ok=True)
    with open(os.path.join(iw, "ath01.bssid"), "w") as f:
        f.write((bssid if state == "COMPLETED" else "00:00:00:00:00:00") + "\n")
    wpa = os.path.join(r.daemon.state_dir, "wpa")
    os.makedirs(wpa, exist_ok=True)
    with open(os.path.join(wpa, "state"), "w") as f:
        f.write(state + "\n")


def start(state_dir=None, binary=None, emulator=None, debug=True, sysupgrade_delay=None,
          ap_ssid="tessaline_ap", uci=None):
    """A rig whose daemon sees the wireless information stand-in's directory in the state
    directory; the phone is connected. sysupgrade_delay: seconds the upgrade tool stand-in
    takes before its result file appears. ap_ssid: the access point's SSID stored before the
    start when the state holds none (the module comes with one). uci: further values
    committed before the start ({"wireless.sta.disabled": "0"})."""
    r = rig.Rig(debug=debug, binary=binary, emulator=emulator, state_dir=state_dir, start=False,
                uci=uci)
    if ap_ssid and "userconfig.userconfig.ap_ssid=" not in config(r):
        r.uci_commit("userconfig.userconfig.ap_ssid", ap_ssid)
    iw = os.path.join(r.daemon.state_dir, "iwinfo")
    os.makedirs(iw, exist_ok=True)
    r.daemon.extra_env["IWINFO_STANDIN_DIR"] = iw
    if sysupgrade_delay is not None:
        d = os.path.join(r.daemon.state_dir, "sysupgrade")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "delay"), "w") as f:
            f.write("%d\n" % sysupgrade_delay)
    try:
        r.daemon.start()
        r.mcu.wait_frames(3, timeout=20)
        if not r.phone.connect(timeout=20):
            raise RuntimeError("the phone could not connect")
    except Exception:
        r.close()
        raise
    return r


class Phone:
    """Sends requests and waits for their replies, matched by type and sequence byte."""

    def __init__(self, r):
        self.r = r
        self.seq = 0
        self.seen = 0

    def send(self, ftype, payload=b""):
        self.seq = (self.seq + 1) & 0xFF
        self.r.phone.send_frame(request(ftype, payload, self.seq))
        return self.seq

    def reply(self, ftype, seq, timeout=10.0):
        """The reply of the given type whose offset-4 byte is seq, or None."""
        return self.r.phone.wait_for_frame(
            lambda f: len(f) > 4 and f[3] == ftype and f[4] == seq, timeout)

    def call(self, ftype, payload=b"", timeout=10.0):
        return self.reply(ftype, self.send(ftype, payload), timeout)


def config(r):
    """The stored configuration as the configuration tool shows it."""
    env = dict(os.environ, STANDIN_STATE_DIR=r.daemon.state_dir)
    out = subprocess.run([os.path.join(rig.STANDINS_BIN, "uci"), "show"], env=env,
                         capture_output=True, text=True)
    return out.stdout


def value_of(frame):
    return None if frame is None or len(frame) != 8 else frame[5]


def run_step(r, phone, step, timeout):
    kind, _, arg = step.partition(":")
    if kind == "txpower":
        f = phone.call(TYPE_SET_TXPOWER, bytes([int(arg) & 0xFF]), timeout)
        print("set_txpower %s -> %s" % (arg, answer(f)))
    elif kind == "apkey":
        f = phone.call(TYPE_SET_AP_KEY, arg.encode(), timeout)
        print("set_ap_key %r -> %s" % (arg, answer(f)))
    elif kind == "sta":
        ssid, _, key = arg.partition(":")
        f = phone.call(TYPE_SET_STA_SSID_KEY, ssid.encode() + b"\x00" + key.encode(), timeout)
        print("set_sta_ssid_key %r %r -> %s" % (ssid, key, answer(f)))
    elif kind == "ssids":
        f = phone.call(TYPE_GET_SSIDS, b"", timeout)
        if f is None:
            print("get_ssids -> no reply (the daemon answers only while both SSIDs are stored)")
        else:
            ap, _, sta = f[5:-2].partition(b"\x00")
            print("get_ssids -> access point %r, station %r" % (ap.decode("latin-1"),
                                                               sta.decode("latin-1")))
    elif kind == "mode":
        f = phone.call(TYPE_SET_WIFI_MODE, bytes([int(arg) & 0xFF]), timeout)
        print("set_wifi_mode %s -> %s (0 only for a restart request in access point mode; the "
              "daemon acts one second later)" % (arg, "no reply" if f is None else f[5]))
        time.sleep(1.5)
    elif kind == "progress":
        f = phone.call(TYPE_GET_PROGRESS, b"", timeout)
        print("get_upgrade_progress -> %s" % ("no reply" if f is None else "%d %%" % f[5]))
    elif kind == "station":
        set_station(r, arg)
        print("station state now %s" % arg)
    elif kind == "mcu":
        r.mcu.send(rig.build_frame(0x6E, 0x10, b"\x00\x01"))
        print("mcu sent a frame")
    elif kind in ("upgrade", "upgrade-bad"):
        image = open(arg, "rb").read() if arg else os.urandom(4096)
        digest = "0" * 32 if kind == "upgrade-bad" else None
        place_package(r, make_package(image, digest))
        seq = phone.send(TYPE_START_UPGRADE)
        print("start_upgrade with a package of a %d-byte image" % len(image))
        follow_upgrade(r, seq, timeout)
    elif kind == "disconnect":
        r.phone.disconnect()
        print("phone disconnected")
    elif kind == "sleep":
        time.sleep(float(arg))
    elif kind == "config":
        print("stored configuration:\n" + config(r))
    else:
        raise SystemExit("unknown step %r" % step)


def answer(frame):
    v = value_of(frame)
    return "no reply" if v is None else "%d (%s)" % (v, "done" if v == 0 else "refused")


def follow_upgrade(r, seq, timeout):
    """Prints the upgrade's frames until its final frame, a refusal or a reboot."""
    deadline = time.monotonic() + max(timeout, 60)
    shown = len(r.phone.frames)
    while time.monotonic() < deadline:
        frames = r.phone.frames
        for f in frames[shown:]:
            if f is None or len(f) != 8:
                continue
            if f[3] == TYPE_GET_PROGRESS:
                print("  progress %d %%" % f[5])
            elif f[3] == TYPE_START_UPGRADE:
                print("  upgrade %s" % ("completed" if f[5] == 0 else "refused"))
                return
        shown = len(frames)
        if any(f is not None and f[3] == 0xE1 for f in r.mcu.frames):
            reboots = [a for a in r.daemon.journal() if a and a[0] == "reboot"]
            print("  no phone: the MCU got the 0xE1 command, reboot ran %d time(s)" % len(reboots))
            return
        time.sleep(0.2)
    print("  (no end within the time limit)")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                epilog=__doc__.split("\n\n", 1)[1],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("steps", nargs="+")
    p.add_argument("--state", help="stand-ins' state directory, kept after the run")
    p.add_argument("--daemon", help="daemon binary (env ROVENDALE_DAEMON)")
    p.add_argument("--emulator", help="command prefix such as 'qemu-mips -L /usr/mips-linux-gnu'")
    p.add_argument("--timeout", type=float, default=10.0)
    p.add_argument("--sysupgrade-delay", type=int, default=4,
                   help="seconds the upgrade tool stand-in takes to finish (default 4)")
    p.add_argument("--log", action="store_true", help="print the daemon's log at the end")
    opts = p.parse_args(argv)
    if opts.state:
        os.makedirs(opts.state, exist_ok=True)
    r = start(state_dir=opts.state, binary=opts.daemon, emulator=opts.emulator,
              sysupgrade_delay=opts.sysupgrade_delay)
    with r:
        phone = Phone(r)
        for step in opts.steps:
            run_step(r, phone, step, opts.timeout)
        time.sleep(0.5)
        leds = sum(1 for f in r.mcu.frames if f is not None and len(f) == 8 and f[3] == TYPE_LED)
        if leds:
            print("the MCU received %d Wi-Fi LED frame(s)" % leds)
        print("stored configuration:\n" + config(r))
        if opts.log:
            print("daemon log:\n" + r.daemon.output())


if __name__ == "__main__":
    main()
