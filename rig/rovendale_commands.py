#!/usr/bin/env python3
"""The phone's local commands in the simulation rig.

Starts the daemon with a simulated MCU, phone and aircraft (rovendale_rig), connects the phone
and runs the steps given, printing each reply; an upgrade that was accepted is followed to its
end; at the end it prints the Wi-Fi state (mode, vap mode, LED frames the MCU got) and the
configuration the daemon has stored. The simulated module starts in station plus access point
mode (wireless.sta.disabled=0) unless its stored configuration says otherwise or --ap-only is
given. With --state DIR the stand-ins' state (stored configuration, journal) lives in DIR and
is kept, so settings carry over to the next run.

Steps, in order:
    txpower:DBM            set the transmit power (the daemon accepts 16 to 27)
    apkey:PASSWORD         set the access point password (the daemon accepts 5 or 8 to 20
                           characters)
    sta:SSID:KEY           set the station SSID and key (the SSID may not contain ':')
    ssids                  ask for the access point and station SSIDs
    mode:N                 0 access point only, 1 station plus access point, 2 restart Wi-Fi
    progress               ask for the upgrade progress
    station:STATE          the simulated station: COMPLETED (associated) or any other
                           supplicant state such as SCANNING; while it is COMPLETED the MCU
                           gets the Wi-Fi LED frames and, in station plus access point mode,
                           the daemon switches the vap mode on
    mcu                    the MCU sends a frame (the monitor waits for the first serial data)
    upgrade[:IMAGE]        place a package with IMAGE (default: a generated image) and its MD5
                           digest in the daemon's /tmp and request the upgrade; once accepted it
                           runs alongside the next steps and is followed to its end after them
    upgrade-bad[:IMAGE]    the same with a digest that does not match: refused
    disconnect             the phone goes away (an upgrade then ends with a reboot); a later
                           step that needs the phone connects it again
    sleep:SECONDS
    config                 print the stored configuration now

Examples:
    rig/rovendale_commands.py txpower:20 sta:home:secret123 apkey:abcde ssids config
    rig/rovendale_commands.py station:COMPLETED mcu sleep:2
    rig/rovendale_commands.py --state /var/tmp/module mode:0 mode:1
    rig/rovendale_commands.py upgrade disconnect

Exit status: 0 done, 1 the daemon or a peer failed or a reply did not come (one line says
what, with the daemon's last error output), 2 bad input (one line naming the bad step).
"""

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
          ap_ssid="tessaline_ap", uci=None, station_mode=False, capture=None, timeout=20.0):
    """A rig whose daemon sees the wireless information stand-in's directory in the state
    directory; the phone is connected. sysupgrade_delay: seconds the upgrade tool stand-in
    takes before its result file appears. ap_ssid: the access point's SSID stored before the
    start when the state holds none (the module comes with one). station_mode: likewise
    wireless.sta.disabled=0 (station plus access point mode). uci: further values committed
    before the start ({"wireless.sta.disabled": "0"}). Raises rig.RigError when the daemon
    or a peer does not come up."""
    r = rig.Rig(debug=debug, binary=binary, emulator=emulator, state_dir=state_dir, start=False,
                uci=uci, capture=capture)
    try:
        stored = config(r)
        if ap_ssid and "userconfig.userconfig.ap_ssid=" not in stored:
            r.uci_commit("userconfig.userconfig.ap_ssid", ap_ssid)
        if station_mode and "wireless.sta.disabled=" not in stored:
            r.uci_commit("wireless.sta.disabled", "0")
        iw = os.path.join(r.daemon.state_dir, "iwinfo")
        os.makedirs(iw, exist_ok=True)
        r.daemon.extra_env["IWINFO_STANDIN_DIR"] = iw
        if sysupgrade_delay is not None:
            d = os.path.join(r.daemon.state_dir, "sysupgrade")
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "delay"), "w") as f:
                f.write("%d\n" % sysupgrade_delay)
        r.start()
        r.wait_start_commands(timeout)
        r.connect_phone(timeout)
    except BaseException:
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


def answer(frame):
    v = value_of(frame)
    return "no reply" if v is None else "%d (%s)" % (v, "done" if v == 0 else "refused")


# --------------------------------------------------------------------------------------------
# Steps

STEP_FORMS = {
    "txpower": "txpower:DBM with DBM a whole number from 0 to 255, for example txpower:20",
    "apkey": "apkey:PASSWORD, for example apkey:abcde",
    "sta": "sta:SSID:KEY, for example sta:home:secret123",
    "mode": "mode:N with N 0 (access point only), 1 (station plus access point) or 2 (restart)",
    "station": "station:STATE, for example station:COMPLETED or station:SCANNING",
    "upgrade": "upgrade or upgrade:IMAGE with IMAGE a readable file",
    "upgrade-bad": "upgrade-bad or upgrade-bad:IMAGE with IMAGE a readable file",
    "sleep": "sleep:SECONDS, for example sleep:2",
}
PLAIN_STEPS = ("ssids", "progress", "mcu", "disconnect", "config")
ALL_STEPS = ("txpower:DBM, apkey:PASSWORD, sta:SSID:KEY, ssids, mode:N, progress, station:STATE,"
             " mcu, upgrade[:IMAGE], upgrade-bad[:IMAGE], disconnect, sleep:SECONDS or config")


def _byte(text, what):
    if not text.isdigit() or int(text) > 255:
        raise ValueError("%s %r is not a whole number from 0 to 255" % (what, text))
    return int(text)


def _text(text, what):
    data = text.encode("utf-8", "surrogateescape")
    if len(data) > rig.MAX_PAYLOAD - 2:
        raise ValueError("%s of %d bytes does not fit a frame" % (what, len(data)))
    return data


def parse_step(kind, sep, arg):
    """The value of one step; raises ValueError naming what is wrong."""
    if kind in PLAIN_STEPS:
        if sep:
            raise ValueError("%s takes no value" % kind)
        return None
    if kind == "txpower":
        return _byte(arg, "DBM")
    if kind == "mode":
        return _byte(arg, "N")
    if kind == "apkey":
        if not sep:
            raise ValueError("the password is missing")
        return _text(arg, "the password")
    if kind == "sta":
        ssid, colon, key = arg.partition(":")
        if not colon:
            raise ValueError("SSID and KEY must be separated by ':'")
        return _text(ssid, "the SSID") + b"\x00" + _text(key, "the key")
    if kind == "station":
        if not arg or not arg.isprintable() or " " in arg:
            raise ValueError("STATE must be one word")
        return arg
    if kind in ("upgrade", "upgrade-bad"):
        if not sep:
            return None
        try:
            with open(arg, "rb") as f:
                return f.read()
        except OSError as e:
            raise ValueError("cannot read the image %s: %s" % (arg, e.strerror)) from None
    if kind == "sleep":
        return rig.parse_seconds(arg)
    raise ValueError("unknown step")


def parse_steps(steps):
    """Checks every step before anything starts: a list of (kind, value)."""
    out = []
    for i, step in enumerate(steps, 1):
        kind, sep, arg = step.partition(":")
        try:
            out.append((kind, parse_step(kind, sep, arg)))
        except ValueError as e:
            raise rig.step_error(i, step, str(e), STEP_FORMS.get(kind, ALL_STEPS)) from None
    return out


class Session:
    """The steps on a started rig, with the upgrade in progress."""

    def __init__(self, r, timeout, sysupgrade_delay):
        self.r, self.timeout = r, timeout
        self.phone = Phone(r)
        self.upgrade_accepted = False
        self.follow_limit = max(2 * timeout, 60) + sysupgrade_delay
        self.shown = 0  # phone frames already looked at for the upgrade's progress
        self.station = None  # the simulated station's state, once a step has set it
        self.mcu_spoke = False  # the monitor acts only after the MCU's first serial data

    def need_phone(self):
        if self.r.phone.sock is None:
            self.r.connect_phone(self.timeout)
            print("phone connected again")

    def call(self, name, ftype, payload=b""):
        """A request that the daemon always answers; a missing reply fails the run."""
        self.need_phone()
        f = self.phone.call(ftype, payload, self.timeout)
        if f is None:
            self.r.fail("no reply to %s%s" % (name, "" if self.r.daemon_ended() else
                                              " within %g s" % self.timeout))
        return f

    def run(self, kind, value):
        r = self.r
        if kind == "txpower":
            f = self.call("set_txpower", TYPE_SET_TXPOWER, bytes([value]))
            print("set_txpower %d -> %s" % (value, answer(f)))
        elif kind == "apkey":
            f = self.call("set_ap_key", TYPE_SET_AP_KEY, value)
            print("set_ap_key %r -> %s" % (value.decode("latin-1"), answer(f)))
        elif kind == "sta":
            ssid, _, key = value.partition(b"\x00")
            f = self.call("set_sta_ssid_key", TYPE_SET_STA_SSID_KEY, value)
            print("set_sta_ssid_key %r %r -> %s" % (ssid.decode("latin-1"),
                                                    key.decode("latin-1"), answer(f)))
        elif kind == "ssids":
            self.need_phone()
            f = self.phone.call(TYPE_GET_SSIDS, b"", self.timeout)
            if f is not None:
                ap, _, sta = f[5:-2].partition(b"\x00")
                print("get_ssids -> access point %r, station %r" % (ap.decode("latin-1"),
                                                                   sta.decode("latin-1")))
            elif "userconfig.userconfig.sta_ssid=" not in config(r):
                print("get_ssids -> no reply (the daemon answers only while both SSIDs are "
                      "stored, and no station SSID is)")
            else:
                r.fail("no reply to get_ssids within %g s" % self.timeout)
        elif kind == "mode":
            f = self.call("set_wifi_mode", TYPE_SET_WIFI_MODE, bytes([value]))
            print("set_wifi_mode %d -> %d (0 only for a restart request in access point mode; "
                  "the daemon acts one second later)" % (value, f[5]))
            time.sleep(1.5)
        elif kind == "progress":
            f = self.call("get_upgrade_progress", TYPE_GET_PROGRESS)
            print("get_upgrade_progress -> %d %%" % f[5])
        elif kind == "station":
            set_station(r, value)
            self.station = value
            print("station state now %s" % value)
            if self.mcu_spoke:
                self.wait_led()
        elif kind == "mcu":
            r.mcu.send(rig.build_frame(0x6E, 0x10, b"\x00\x01"))
            self.mcu_spoke = True
            print("mcu sent a frame")
            self.wait_led()
        elif kind in ("upgrade", "upgrade-bad"):
            self.request_upgrade(value if value is not None else os.urandom(4096),
                                 kind == "upgrade-bad")
        elif kind == "disconnect":
            r.phone.disconnect()
            print("phone disconnected")
        elif kind == "sleep":
            time.sleep(value)
        elif kind == "config":
            print("stored configuration:\n" + config(r))
        r.check()

    def request_upgrade(self, image, bad):
        """Places the package, requests the upgrade and waits until it is accepted (the first
        progress frame) or refused (the value reply 1)."""
        self.need_phone()
        place_package(self.r, make_package(image, "0" * 32 if bad else None))
        before = len(self.r.phone.frames)
        seq = self.phone.send(TYPE_START_UPGRADE)
        print("start_upgrade with a package of a %d-byte image%s" % (
            len(image), " and a wrong digest" if bad else ""))
        f = self.r.phone.wait_for_frame(
            lambda f: len(f) == 8 and ((f[3] == TYPE_START_UPGRADE and f[4] == seq) or
                                       f[3] == TYPE_GET_PROGRESS and f[4] == 0), self.timeout)
        if f is None:
            self.r.fail("the upgrade was neither accepted nor refused within %g s" % self.timeout)
        if f[3] == TYPE_START_UPGRADE:
            print("  refused (%d)" % f[5])
        else:
            print("  accepted: progress %d %%" % f[5])
            self.upgrade_accepted = True
            self.shown = self.r.phone.frames.index(f, before) + 1

    def follow_upgrade(self):
        """Follows an accepted upgrade to its end: with the phone connected the phone gets 100 %
        and the result; without one the MCU gets the 0xE1 command and the module reboots."""
        r = self.r
        e1 = rig.command_frame(0xE1)
        deadline = time.monotonic() + self.follow_limit
        while time.monotonic() < deadline:
            frames = r.phone.frames
            for f in frames[self.shown:]:
                if f is None or len(f) != 8:
                    continue
                if f[3] == TYPE_GET_PROGRESS and f[4] == 0:
                    print("  progress %d %%" % f[5])
                elif f[3] == TYPE_START_UPGRADE:
                    print("upgrade completed: the phone got the result %s" % answer(f))
                    return
            self.shown = len(frames)
            if e1 in r.mcu.frames:
                deadline_reboot = time.monotonic() + self.timeout
                while not self.reboots() and time.monotonic() < deadline_reboot:
                    time.sleep(0.1)
                print("upgrade completed without a phone: the MCU got the 0xE1 command, then "
                      "reboot ran %d time(s)" % len(self.reboots()))
                if not self.reboots():
                    r.fail("reboot did not run after the 0xE1 command")
                return
            r.check()
            time.sleep(0.2)
        r.fail("the upgrade did not end within %g s" % self.follow_limit)

    def wait_led(self):
        """While the station is associated, the monitor lights the LED: shows the first frame."""
        if self.station != "COMPLETED":
            return
        led = self.r.mcu.wait_for_frame(lambda f: len(f) == 8 and f[3] == TYPE_LED,
                                        self.timeout)
        print("  the MCU got %s" % ("the Wi-Fi LED frame " + rig.hexbytes(led) if led else
                                    "no Wi-Fi LED frame within %g s" % self.timeout))

    def reboots(self):
        return [a for a in self.r.daemon.journal() if a and a[0] == "reboot"]

    def wifi_summary(self):
        """Mode, vap mode and LED frames as the module shows them now."""
        r = self.r
        env = dict(os.environ, STANDIN_STATE_DIR=r.daemon.state_dir)
        out = subprocess.run([os.path.join(rig.STANDINS_BIN, "uci"), "get",
                              "wireless.sta.disabled"], env=env, capture_output=True, text=True)
        mode = "access point only" if out.stdout.strip() == "1" else \
            "station plus access point" if out.stdout.strip() == "0" else "not stored"

        def vap_ind():
            try:
                with open(os.path.join(r.daemon.state_dir, "iwpriv", "ath0.vap_ind")) as f:
                    return f.read().strip()
            except OSError:
                return "not set"

        # Associated in station plus access point mode: the monitor switches the vap mode on
        # in the pass that lights the LED; let a busy machine finish that pass.
        deadline = time.monotonic() + self.timeout
        while (self.station == "COMPLETED" and self.mcu_spoke and mode.startswith("station")
               and vap_ind() != "1" and time.monotonic() < deadline):
            time.sleep(0.1)
        vap = vap_ind()
        switched = [" ".join(a) for a in r.daemon.journal() if a[:2] == ["iwpriv", "ath0"]]
        leds = sum(1 for f in r.mcu.frames if f is not None and len(f) == 8 and f[3] == TYPE_LED)
        print("Wi-Fi: %s mode; vap mode %s (iwpriv ath0 vap_ind is %s%s); the MCU received %d "
              "Wi-Fi LED frame(s)" % (mode, "on" if vap == "1" else "off", vap,
                                      ", ran: " + ", ".join(switched) if switched else "", leds))


def main(argv=None):
    p = rig.OneLineParser(prog="rovendale_commands.py", description=__doc__.split("\n\n")[0],
                          epilog=__doc__.split("\n\n", 1)[1],
                          formatter_class=rig.argparse.RawDescriptionHelpFormatter)
    p.add_argument("steps", nargs="+")
    p.add_argument("--state", help="stand-ins' state directory, kept after the run")
    p.add_argument("--daemon", help="daemon binary (env ROVENDALE_DAEMON)")
    p.add_argument("--emulator", help="command prefix such as 'qemu-mips -L /usr/mips-linux-gnu'")
    p.add_argument("--timeout", type=rig.positive_float, default=30.0,
                   help="seconds to wait for each peer and reply (default 30)")
    p.add_argument("--sysupgrade-delay", type=int, default=4, choices=range(0, 3600),
                   metavar="SECONDS",
                   help="seconds the upgrade tool stand-in takes to finish (default 4)")
    p.add_argument("--ap-only", action="store_true",
                   help="start the module in access point only mode (wireless.sta.disabled=1)")
    p.add_argument("--capture", metavar="FILE", help="write all traffic of the run to FILE "
                   "(pcapng, see rovendale_rig.py --help)")
    p.add_argument("--log", action="store_true", help="print the daemon's log at the end")
    opts = p.parse_args(argv)
    steps = parse_steps(opts.steps)
    if opts.state:
        try:
            os.makedirs(opts.state, exist_ok=True)
        except OSError as e:
            raise rig.UsageError("cannot use the state directory %s: %s" % (opts.state,
                                                                            e.strerror)) from None
    r = start(state_dir=opts.state, binary=opts.daemon, emulator=opts.emulator,
              sysupgrade_delay=opts.sysupgrade_delay, station_mode=True,
              uci={"wireless.sta.disabled": "1"} if opts.ap_only else None,
              capture=opts.capture, timeout=opts.timeout)
    with r:
        session = Session(r, opts.timeout, opts.sysupgrade_delay)
        for kind, value in steps:
            session.run(kind, value)
        if session.upgrade_accepted:
            session.follow_upgrade()
        time.sleep(0.5)
        session.wifi_summary()
        if not steps or steps[-1][0] != "config":
            print("stored configuration:\n" + config(r))
        if opts.log:
            print("daemon log:\n" + r.daemon.output())
        r.check()
    note = r.capture_note()
    if note:
        print(note)


if __name__ == "__main__":
    sys.exit(rig.run_cli("rovendale_commands.py", main))
