#!/usr/bin/env python3
"""The package's procd init script, run by the stand-ins of OpenWrt's rc.common, functions.sh
and procd.sh (standins/openwrt), which journal every procd call they are given.

For a table of configurations: the daemon's command line (every value one word, never split,
globbed or run, whatever blanks, quotes or wildcards it holds), respawn, log and stop settings
and the reload trigger; configurations that are refused with a line in the system log; and
stopping the real daemon the way procd does with the script's term_timeout. Each case runs
under busybox sh (the module's shell) and dash.

Environment: TESSALINE_SOURCE_DIR, TESSALINE_BUSYBOX, TESSALINE_DAEMON (empty when the build
has no daemon)."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

SOURCE = os.environ["TESSALINE_SOURCE_DIR"]
BUSYBOX = os.environ["TESSALINE_BUSYBOX"]
DAEMON = os.environ.get("TESSALINE_DAEMON", "")
FILES = os.path.join(SOURCE, "packaging", "openwrt", "tessaline-rovendale", "files")
STANDINS = os.path.join(SOURCE, "standins")
RC_COMMON = os.path.join(STANDINS, "openwrt", "rc.common")
PROG = "/usr/sbin/tessaline_rovendale"
NAME = "tessaline_rovendale"

SHELLS = {"busybox sh": [BUSYBOX, "sh"]}
if shutil.which("dash"):
    SHELLS["dash"] = ["dash"]


def read_text(path):
    with open(path) as f:
        return f.read()


def uci_quote(value):
    """A value as "uci export" writes it: in single quotes, a quote inside as '\\''."""
    return "'" + value.replace("'", "'\\''") + "'"


def config_text(options):
    lines = [f"config {NAME} 'main'"]
    lines += [f"\toption {k} {uci_quote(v)}" for k, v in options.items()]
    return "\n".join(lines) + "\n"


def shipped_config():
    return read_text(os.path.join(FILES, f"{NAME}.config"))


# A journal line: a name, then each argument in single quotes (a quote inside as '\''). A
# value may hold a newline, so lines are not split first.
JOURNAL_CALL = re.compile(r"(\S+)((?: '(?:[^']|'\\'')*')*)\n")
JOURNAL_WORD = re.compile(r" '((?:[^']|'\\'')*)'")


def parse_journal(text):
    calls, end = [], 0
    for m in JOURNAL_CALL.finditer(text):
        assert m.start() == end, f"unreadable journal at {text[end:end + 80]!r}"
        words = [w.replace("'\\''", "'") for w in JOURNAL_WORD.findall(m.group(2))]
        calls.append([m.group(1)] + words)
        end = m.end()
    assert end == len(text), f"unreadable journal at {text[end:end + 80]!r}"
    return calls


class Service:
    """What the init script handed to procd in one run, from the stand-ins' journal."""

    def __init__(self, code, stderr, journal, workdir_files):
        self.code, self.stderr, self.workdir_files = code, stderr, workdir_files
        self.calls = parse_journal(journal)
        self.instances = []
        self.triggers = []
        self.log = []
        instance = None
        for call in self.calls:
            name, args = call[0], call[1:]
            if name == "procd_open_instance":
                instance = {}
            elif name == "procd_close_instance":
                self.instances.append(instance)
                instance = None
            elif name == "procd_set_param":
                instance[args[0]] = args[1:]
            elif name == "procd_append_param":
                instance.setdefault(args[0], []).extend(args[1:])
            elif name.startswith("procd_add_") and name.endswith("_trigger"):
                self.triggers.append(call)
            elif name == "logger":
                self.log.append(args)

    def command(self):
        assert len(self.instances) == 1, self.calls
        return self.instances[0]["command"]


def run_init(shell, config, action="start"):
    """Runs /etc/init.d/tessaline_rovendale ACTION with CONFIG as its configuration file. The
    working directory holds files that an unquoted wildcard would match."""
    tmp = tempfile.mkdtemp(prefix="openwrt-init-")
    try:
        os.makedirs(os.path.join(tmp, "etc", "init.d"))
        os.makedirs(os.path.join(tmp, "etc", "config"))
        os.makedirs(os.path.join(tmp, "work"))
        init = os.path.join(tmp, "etc", "init.d", NAME)
        shutil.copy(os.path.join(FILES, f"{NAME}.init"), init)
        with open(os.path.join(tmp, "etc", "config", NAME), "w") as f:
            f.write(config)
        for bait in ("ttyS0", "a b", "-r"):
            with open(os.path.join(tmp, "work", bait), "w"):
                pass
        env = dict(os.environ)
        env["PATH"] = os.path.join(STANDINS, "openwrt", "bin") + os.pathsep + env["PATH"]
        env["STANDIN_STATE_DIR"] = os.path.join(tmp, "state")
        env["UCI_CONFIG_DIR"] = os.path.join(tmp, "etc", "config")
        p = subprocess.run(SHELLS[shell] + [RC_COMMON, init, action], cwd=os.path.join(tmp, "work"),
                           env=env, capture_output=True, text=True, timeout=60)
        journal_path = os.path.join(tmp, "state", "journal")
        journal = read_text(journal_path) if os.path.exists(journal_path) else ""
        return Service(p.returncode, p.stderr, journal, sorted(os.listdir(os.path.join(tmp, "work"))))
    finally:
        shutil.rmtree(tmp)


DEFAULT_ARGS = ["-s", "/dev/ttyS0", "-p", "4080", "-i", "192.168.1.1", "-a", "4080"]

# (case, options of section 'main', the daemon's arguments after its path)
COMMAND_LINES = [
    ("only enabled: the daemon's own defaults", {"enabled": "1"}, []),
    ("no section at all", None, []),
    ("empty values count as unset",
     {"serial": "", "phone_port": "", "air_address": "", "air_port": "", "debug": ""}, []),
    ("every option", {"enabled": "1", "serial": "/dev/ttyUSB1", "phone_port": "5000",
                      "air_address": "10.0.0.7", "air_port": "6000", "debug": "1"},
     ["-d", "-s", "/dev/ttyUSB1", "-p", "5000", "-i", "10.0.0.7", "-a", "6000"]),
    ("debug yes", {"debug": "yes"}, ["-d"]),
    ("debug on", {"debug": "on"}, ["-d"]),
    ("debug true", {"debug": "true"}, ["-d"]),
    ("debug enabled", {"debug": "enabled"}, ["-d"]),
    ("debug off", {"debug": "off"}, []),
    ("debug 0", {"debug": "0"}, []),
    ("blanks stay in one word", {"serial": "/dev/serial/by-id/usb MCU  port 0"},
     ["-s", "/dev/serial/by-id/usb MCU  port 0"]),
    ("an option smuggled in a value stays a value", {"serial": "/dev/ttyS0 -r"},
     ["-s", "/dev/ttyS0 -r"]),
    ("a value that looks like an option", {"serial": "-r"}, ["-s", "-r"]),
    ("quotes", {"serial": "/dev/it's \"quoted\""}, ["-s", "/dev/it's \"quoted\""]),
    ("wildcards are not expanded", {"serial": "*"}, ["-s", "*"]),
    ("wildcards in a path", {"serial": "/dev/tty[S]?"}, ["-s", "/dev/tty[S]?"]),
    ("wildcard with a blank", {"serial": "a *"}, ["-s", "a *"]),
    ("command substitution is not run", {"serial": "$(touch ran) `touch ran2` ${HOME}"},
     ["-s", "$(touch ran) `touch ran2` ${HOME}"]),
    ("a backslash and a newline", {"serial": "/dev/a\\b\nc"}, ["-s", "/dev/a\\b\nc"]),
    ("port bounds", {"phone_port": "1", "air_port": "65535"}, ["-p", "1", "-a", "65535"]),
    ("address bounds", {"air_address": "255.255.255.0"}, ["-i", "255.255.255.0"]),
]

# (case, options, the option the log line names)
REFUSED = [
    ("phone port not a number", {"phone_port": "abc"}, "phone_port"),
    ("phone port 0", {"phone_port": "0"}, "phone_port"),
    ("phone port above 65535", {"phone_port": "70000"}, "phone_port"),
    ("phone port with a blank", {"phone_port": "40 80"}, "phone_port"),
    ("negative aircraft port", {"air_port": "-1"}, "air_port"),
    ("aircraft port with a wildcard", {"air_port": "4*"}, "air_port"),
    ("address with three parts", {"air_address": "192.168.1"}, "air_address"),
    ("address part above 255", {"air_address": "192.168.1.256"}, "air_address"),
    ("host name", {"air_address": "aircraft.local"}, "air_address"),
    ("address with a trailing blank", {"air_address": "192.168.1.1 "}, "air_address"),
    ("address with an empty part", {"air_address": "192..1.1"}, "air_address"),
    ("address with five parts", {"air_address": "1.2.3.4.5"}, "air_address"),
]


class InitScript(unittest.TestCase):
    def test_command_line_for_each_configuration(self):
        for shell in SHELLS:
            for case, options, args in COMMAND_LINES:
                with self.subTest(shell=shell, case=case):
                    text = f"# {case}\n" if options is None else config_text(options)
                    s = run_init(shell, text)
                    self.assertEqual(s.code, 0, s.stderr)
                    self.assertEqual(s.command(), [PROG] + args)
                    self.assertEqual(s.log, [])
                    self.assertEqual(s.workdir_files, ["-r", "a b", "ttyS0"], "a value ran")

    def test_shipped_configuration(self):
        for shell in SHELLS:
            with self.subTest(shell=shell):
                s = run_init(shell, shipped_config())
                self.assertEqual(s.code, 0, s.stderr)
                self.assertEqual(s.command(), [PROG] + DEFAULT_ARGS)
                inst = s.instances[0]
                # Started again whenever it ends, without a limit on retries.
                self.assertEqual(inst["respawn"], ["3600", "5", "0"])
                # Standard output (the log) and standard error go to the system log.
                self.assertEqual(inst["stdout"], ["1"])
                self.assertEqual(inst["stderr"], ["1"])
                # procd's wait between its SIGTERM and SIGKILL (see Stop below).
                self.assertEqual(inst["term_timeout"], ["1"])
                self.assertEqual(s.triggers, [["procd_add_reload_trigger", NAME]])

    @unittest.skipUnless(DAEMON, "no daemon in this build")
    def test_shipped_configuration_holds_the_daemons_defaults(self):
        usage = subprocess.run([DAEMON, "--help"], capture_output=True, text=True,
                               timeout=30).stdout
        defaults = dict(re.findall(r"^  (-[a-z]) \S+ .*\(default (\S+)\)$", usage, re.M))
        self.assertEqual(len(defaults), 4, usage)
        args = run_init("busybox sh", shipped_config()).command()[1:]
        self.assertEqual(dict(zip(args[::2], args[1::2])), defaults)

    def test_disabled_service_starts_no_daemon_but_keeps_its_trigger(self):
        for shell in SHELLS:
            for value in ("0", "off", "no", "false", "disabled"):
                with self.subTest(shell=shell, enabled=value):
                    s = run_init(shell, config_text({"enabled": value, "serial": "/dev/ttyS1"}))
                    self.assertEqual(s.code, 0, s.stderr)
                    self.assertEqual(s.instances, [])
                    # Enabling it later (uci commit, reload_config) starts it.
                    self.assertEqual(s.triggers, [["procd_add_reload_trigger", NAME]])

    def test_refused_configurations_are_logged_and_start_nothing(self):
        for shell in SHELLS:
            for case, options, option in REFUSED:
                with self.subTest(shell=shell, case=case):
                    s = run_init(shell, config_text(options))
                    self.assertNotEqual(s.code, 0)
                    self.assertEqual(s.instances, [])
                    self.assertEqual(len(s.log), 1, s.calls)
                    tag, priority, message = s.log[0][1], s.log[0][3], s.log[0][4]
                    self.assertEqual((s.log[0][0], tag, s.log[0][2], priority),
                                     ("-t", NAME, "-p", "daemon.err"))
                    self.assertIn(f"{option} '{options[option]}'", message)
                    self.assertEqual(s.triggers, [["procd_add_reload_trigger", NAME]])

    def test_reload_builds_the_instance_again(self):
        # procd compares the new instance with the running one and restarts the daemon only
        # when they differ: reload must hand over the full instance again.
        s = run_init("busybox sh", config_text({"phone_port": "5001"}), action="reload")
        self.assertEqual(s.code, 0, s.stderr)
        self.assertEqual(s.command(), [PROG, "-p", "5001"])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(DAEMON, "no daemon in this build")
class Stop(unittest.TestCase):
    """procd stops an instance with one SIGTERM and, term_timeout seconds later, SIGKILL. The
    daemon only reports its first SIGTERM, so the script's term_timeout is what bounds a stop,
    restart or configuration change. Here the real daemon runs the command line the script built
    and is stopped that way."""

    def test_stop_ends_the_daemon_within_term_timeout(self):
        master, slave = os.openpty()
        tty = os.ttyname(slave)
        os.close(slave)
        self.addCleanup(os.close, master)
        phone_port, air_port = free_port(), free_port()
        s = run_init("busybox sh", config_text({
            "serial": tty, "phone_port": str(phone_port), "air_address": "127.0.0.1",
            "air_port": str(air_port), "debug": "1"}))
        command = s.command()
        term_timeout = int(s.instances[0]["term_timeout"][0])
        self.assertLessEqual(term_timeout, 2)

        state = tempfile.mkdtemp(prefix="openwrt-stop-")
        self.addCleanup(shutil.rmtree, state)
        env = dict(os.environ)
        env["PATH"] = os.path.join(STANDINS, "bin") + os.pathsep + env["PATH"]
        env["STANDIN_STATE_DIR"] = state
        daemon = subprocess.Popen([DAEMON] + command[1:], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: daemon.poll() is None and daemon.kill())
        # What procd would hand to the system log, read as it comes so the pipe never fills.
        output = []
        reader = threading.Thread(target=lambda: output.extend(daemon.stdout))
        reader.start()
        # The daemon serves the phone on the configured port.
        deadline = time.monotonic() + 30
        while True:
            with socket.socket() as c:
                if c.connect_ex(("127.0.0.1", phone_port)) == 0:
                    break
            self.assertIsNone(daemon.poll(), "the daemon ended")
            self.assertLess(time.monotonic(), deadline, "no phone server on the configured port")
            time.sleep(0.1)

        started = time.monotonic()
        daemon.send_signal(signal.SIGTERM)
        with self.assertRaises(subprocess.TimeoutExpired, msg="ended on its first SIGTERM"):
            daemon.wait(timeout=term_timeout)
        daemon.send_signal(signal.SIGKILL)
        daemon.wait(timeout=10)
        self.assertLess(time.monotonic() - started, term_timeout + 1.5)
        reader.join(timeout=10)
        self.assertIn("caught terminate signal...\n", output)
        self.assertTrue(any(f"set serve port: {phone_port}" in line for line in output))


if __name__ == "__main__":
    unittest.main()
