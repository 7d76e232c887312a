#!/usr/bin/env python3
"""End-to-end tests of vel_portwell with the real executables.

Each case stages its own installation tree in a temporary folder (bin/ with
vel_portwell, libLatchkit.so and the WinPak simulator registered in a registry
of the tree's own, settings/portwell.ini with the fingerprint of a server key
made by `vmspeer keygen`, work/logs/), runs in a network namespace of its own
(so port 34500 is the real port) and drives the service with `vmspeer --json`,
`pwlinkprobe` and `wpsimctl`. It waits on what it observes, with deadlines,
and on failure prints the tails of the service log, its console output, the
simulator's journal and the peers' output.

    portwell_e2e.py --list
    portwell_e2e.py --stage BUILD/stage --tools BUILD/tests --source SRC --case NAME

The cases marked for it also run with the Windows build's peer tool under wine
as the server (the Linux service, simulator and helpers as above):

    portwell_e2e.py --list --windows-peer
    portwell_e2e.py --stage ... --case NAME --windows-peer WINBUILD/stage/bin/vmspeer.exe \
        --wine-prefix WINBUILD/DIR

The cases marked for it also run with the Windows build's service under wine
(bin\\vel_portwell.exe beside Latchkit.dll, the simulator wpsim.dll registered
with regsvr32 in the case's prefix and driven through its control port), with
the Linux build's vmspeer and pwlinkprobe as the server over loopback:

    portwell_e2e.py --list --windows-service WINBUILD/stage
    portwell_e2e.py --stage ... --case NAME --windows-service WINBUILD/stage \
        --wine-prefix WINBUILD/DIR

The wine prefix is made anew for the case and removed after it; its wine
server runs inside the case's network namespace, since wine's server is the
one that creates the program's sockets.

PORTWELL_E2E_KEEP=1 keeps the case's tree and prints its report at the end.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

PORT = 34500
PASSWORD = "Canary-pw-7f3a9"  # must never show anywhere but the scenario file
LINK_UP = "Tcp Connection Successfull."
LOGIN_OK = "Server login succeeded"
LOGIN_FAILED = ("Server failed to connect, check username and password, make sure "
                "WinPak software is installed and running.")
SKIP = 77
# The simulator's control socket in the Windows service's cases (a loopback
# port there; the case's network namespace is its own).
WINDOWS_CONTROL = "127.0.0.1:34511"

DEFAULT_SCENARIO = f"""user operator {PASSWORD}
device 3 3 1 Tür Ost
device 4 3 2 Gate <B> & Co
device 4294967295 7 1 Ñandú
"""


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.02)


def tail(text, lines=40):
    return "\n".join(text.splitlines()[-lines:])


def windows_path(path):
    """A path of the Unix tree as a program under wine names it (drive Z:)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Process:
    """A child whose standard output and error are collected on threads."""

    def __init__(self, name, args, cwd, env, json_lines=False):
        self.name = name
        self.args = args
        self.out = []
        self.err = []
        self.events = []
        self.received_count = {}  # type -> number of "received" events
        self.last_received = {}   # type -> the latest one
        self.json_lines = json_lines
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.threads = [threading.Thread(target=self._read, args=(self.proc.stdout, self.out), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.err), daemon=True)]
        for t in self.threads:
            t.start()

    def _read(self, stream, store):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self.lock:
                store.append(line)
                if self.json_lines and store is self.out:
                    try:
                        event = json.loads(line)
                    except ValueError:
                        event = {"event": "not-json", "line": line}
                    event["_t"] = time.monotonic()
                    self.events.append(event)
                    if event.get("event") == "received":
                        t = event.get("type")
                        self.received_count[t] = self.received_count.get(t, 0) + 1
                        self.last_received[t] = event

    def stdout(self):
        with self.lock:
            return "\n".join(self.out)

    def stderr(self):
        with self.lock:
            return "\n".join(self.err)

    def find(self, **fields):
        with self.lock:
            return [e for e in self.events if all(e.get(k) == v for k, v in fields.items())]

    def wait_event(self, timeout, **fields):
        return wait_for(lambda: self.find(**fields), timeout, f"{self.name} event {fields}")

    def received(self, type_):
        return self.find(event="received", type=type_)

    def wait_exit(self, timeout):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"{self.name} did not end within {timeout} s")
        for t in self.threads:
            t.join(2)
        return code

    def running(self):
        return self.proc.poll() is None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Tree:
    """A staged installation tree with its own registry, scenario and keys.

    With the Windows service (args.windows_service) bin/ holds the Windows
    build's programs, the simulator is registered in the case's wine prefix,
    and the Linux peers (vmspeer, pwlinkprobe) are in host/."""

    def __init__(self, args, scenario=DEFAULT_SCENARIO, fingerprint=True):
        self.args = args
        self.windows = bool(args.windows_service)
        self.root = tempfile.mkdtemp(prefix="portwell-e2e-")
        os.chmod(self.root, 0o700)
        self.bin = os.path.join(self.root, "bin")
        self.host_bin = os.path.join(self.root, "host") if self.windows else self.bin
        self.settings = os.path.join(self.root, "settings")
        os.makedirs(self.bin)
        os.makedirs(self.settings, 0o700)
        os.makedirs(os.path.join(self.root, "work", "logs"))
        if self.windows:
            os.makedirs(self.host_bin)
            for name in ("vel_portwell.exe", "Latchkit.dll", "wpsim.dll"):
                shutil.copy2(os.path.join(args.windows_service, "bin", name), self.bin)
            shutil.copy2(os.path.join(args.stage, "bin", "vmspeer"), self.host_bin)
        else:
            for name in ("vel_portwell", "libLatchkit.so", "libcomrt.so", "libwpsim.so", "regsvr", "vmspeer",
                         "wpsimctl"):
                shutil.copy2(os.path.join(args.stage, "bin", name), self.bin)
        shutil.copy2(os.path.join(args.tools, "pwlinkprobe"), self.host_bin)
        if args.windows_peer:
            shutil.copy2(args.windows_peer, os.path.join(self.bin, "vmspeer.exe"))
        self.log_path = os.path.join(self.root, "work", "logs", "service.log")
        self.journal_path = os.path.join(self.root, "journal.txt")
        self.control = os.path.join(self.root, "control", "wpsim.sock")
        self.scenario_path = os.path.join(self.root, "scenario.txt")
        with open(self.scenario_path, "w", encoding="utf-8") as f:
            f.write(scenario)
        self.env = dict(os.environ)
        for name in ("PORTWELL_REGISTRY", "NOTIFY_SOCKET", "INVOCATION_ID", "PORTWELL_TEST_FAULT"):
            self.env.pop(name, None)
        if self.windows:
            # The simulator inside vel_portwell.exe takes Windows paths and a
            # loopback port for its control socket.
            self.control = WINDOWS_CONTROL
            self.env.update({"WPSIM_SCENARIO": windows_path(self.scenario_path),
                             "WPSIM_JOURNAL": windows_path(self.journal_path), "WPSIM_CONTROL": self.control,
                             "WP_PASSWORD": PASSWORD})
            # The prefix's own registry is the system's: the simulator and the
            # bridge are registered there as on a WinPak machine.
            for library in ("wpsim.dll", "Latchkit.dll"):
                self.tool("regsvr32", "/s", windows_path(os.path.join(self.bin, library)))
        else:
            self.env.update({"WPSIM_SCENARIO": self.scenario_path, "WPSIM_JOURNAL": self.journal_path,
                             "WPSIM_CONTROL": self.control, "WP_PASSWORD": PASSWORD})
            # The tree's own registry (bin/../settings/registry.reg).
            registry = os.path.join(self.settings, "registry.reg")
            with open(registry, "w") as f:
                f.write("; Portwell registry 1\n")
            os.chmod(registry, 0o600)
            for library in ("libwpsim.so", "libLatchkit.so"):
                self.tool("regsvr", "register", os.path.join(self.bin, library))
        self.key = os.path.join(self.settings, "vms.pem")
        self.fingerprint = self.keygen(self.key)
        if fingerprint:
            self.write_setting(f"vms_fingerprint = {self.fingerprint}\n")
        self.service = None
        self.peers = []

    def program(self, name):
        """The command line that runs a program of the tree: the Linux peers
        from host/, the Windows programs of bin/ (or the system's, such as
        regsvr32 and sc) under wine."""
        if not self.windows:
            return [os.path.join(self.bin, name)]
        if name in ("vmspeer", "pwlinkprobe"):
            return [os.path.join(self.host_bin, name)]
        local = os.path.join(self.bin, name + ".exe")
        return ["wine", local if os.path.isfile(local) else name]

    def native(self, path):
        """A path of the tree as the service names it."""
        return windows_path(path) if self.windows else path

    def tool(self, name, *words, check_ok=True):
        r = self.run_tool(name, *words)
        if check_ok and r.returncode != 0:
            raise Failure(f"{name} {' '.join(words)}: exit {r.returncode}: {r.stdout} {r.stderr}")
        return r

    def run_tool(self, name, *words):
        if not self.windows:
            return subprocess.run(self.program(name) + list(words), cwd=self.root, env=self.env,
                                  capture_output=True, text=True, timeout=60)
        # Output into files: the programs a wine program starts (the prefix's
        # services) keep a pipe's ends open after it.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            code = subprocess.run(self.program(name) + list(words), cwd=self.root, env=self.env,
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=60).returncode
            out.seek(0)
            err.seek(0)
            text = [f.read().decode("utf-8", "replace").replace("\r\n", "\n") for f in (out, err)]
            return subprocess.CompletedProcess(words, code, *text)

    def keygen(self, path):
        return self.tool("vmspeer", "keygen", "--key", path, "--bits", "1024").stdout.strip()

    def write_setting(self, text):
        with open(os.path.join(self.settings, "portwell.ini"), "w") as f:
            f.write(text)

    def sim(self, *words):
        if not self.windows:
            return self.tool("wpsimctl", *words).stdout.strip()
        # The control socket reads UTF-8 lines; wpsimctl.exe would get its
        # arguments in wine's ANSI code page, so the line goes from here, as
        # wpsimctl sends it: one line, then the end of sending.
        host, port = self.control.rsplit(":", 1)
        answer = b""
        try:
            with socket.create_connection((host, int(port)), timeout=10) as s:
                s.sendall((" ".join(words) + "\n").encode())
                s.shutdown(socket.SHUT_WR)
                while chunk := s.recv(4096):
                    answer += chunk
        except OSError as e:
            raise Failure(f"simulator {' '.join(words)}: {e}")
        text = answer.decode("utf-8", "replace").strip()
        if not text.startswith("ok"):
            raise Failure(f"simulator {' '.join(words)}: {text}")
        return text

    # --- the service -------------------------------------------------------
    def start(self, args=("service-console",), env=None, wait_listening=True, cwd=None):
        e = dict(self.env)
        e.pop("WP_PASSWORD")
        if env:
            e.update(env)
        self.service = Process("vel_portwell", self.program("vel_portwell") + list(args), cwd or self.root, e)
        if wait_listening:
            self.wait_log("Run - Running", 10)
            wait_for(self.listening, 10, "port 34500 listening")
        return self.service

    def listening(self):
        r = subprocess.run(["ss", "-Hltn", f"sport = :{PORT}"], capture_output=True, text=True)
        return r.stdout.strip()

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, needle, timeout):
        return wait_for(lambda: needle in self.log(), timeout, f"'{needle}' in service.log")

    def log_count(self, needle):
        return self.log().count(needle)

    def journal_lines(self):
        """Journal lines as written: "<ms> <thread> <text>"."""
        try:
            with open(self.journal_path, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def journal(self):
        """Journal lines without time and thread."""
        return [line.split(" ", 2)[2] if line.count(" ") >= 2 else line for line in self.journal_lines()]

    def journal_times(self, method):
        """The times (ms) of the journal's calls of one method."""
        return [float(line.split(" ", 1)[0]) for line in self.journal_lines() if f" {method} " in line]

    def journal_count(self, prefix):
        return sum(1 for line in self.journal() if line.startswith(prefix))

    def wait_journal(self, prefix, timeout, count=1):
        return wait_for(lambda: self.journal_count(prefix) >= count, timeout, f"{count} x '{prefix}' in the journal")

    def stop(self, sig=signal.SIGINT, timeout=5):
        self.service.proc.send_signal(sig)
        return self.service.wait_exit(timeout)

    # --- peers -------------------------------------------------------------
    def peer_program(self, key):
        """The peer tool's command line up to its options, and the key file as
        that program names it: the Windows build's under wine takes a Windows
        path (the Unix root is drive Z:)."""
        if self.args.windows_peer:
            return ["wine", os.path.join(self.bin, "vmspeer.exe")], "Z:" + key.replace("/", "\\")
        return [os.path.join(self.host_bin, "vmspeer")], key

    def peer(self, *extra, key=None, user=True, seconds=60, name="vmspeer"):
        program, key = self.peer_program(key or self.key)
        args = program + ["connect", "--key", key, "--json", "--seconds", str(seconds)]
        if user:
            args += ["--user", "operator", "--password-env", "WP_PASSWORD"]
        p = Process(name, args + list(extra), self.root, self.env, json_lines=True)
        self.peers.append(p)
        return p

    def probe(self, *actions, key=None, seconds=60, source=None, name="pwlinkprobe", heartbeat_ms=None):
        args = [os.path.join(self.host_bin, "pwlinkprobe"), "--key", key or self.key, "--seconds", str(seconds)]
        if source:
            args += ["--source", source]
        if heartbeat_ms:
            args += ["--heartbeat-ms", str(heartbeat_ms)]
        p = Process(name, args + list(actions), self.root, self.env, json_lines=True)
        self.peers.append(p)
        return p

    def report(self):
        parts = [f"--- service.log (tail)\n{tail(self.log())}",
                 f"--- journal (tail)\n{tail(chr(10).join(self.journal()))}"]
        if self.service:
            parts.append(f"--- vel_portwell stdout (tail)\n{tail(self.service.stdout())}")
            parts.append(f"--- vel_portwell stderr (tail)\n{tail(self.service.stderr())}")
        for p in self.peers:
            parts.append(f"--- {p.name} stdout (tail)\n{tail(p.stdout())}\n--- {p.name} stderr\n{tail(p.stderr())}")
        return "\n".join(parts)

    def secrets_everywhere(self):
        """Every place the password must never reach."""
        places = {"service.log": self.log(), "journal": "\n".join(self.journal())}
        if self.service:
            places["service stdout"] = self.service.stdout()
            places["service stderr"] = self.service.stderr()
        for p in self.peers:
            places[p.name + " output"] = p.stdout() + p.stderr()
        dumps = os.path.join(self.root, "dumps")
        if os.path.isdir(dumps):
            for name in os.listdir(dumps):
                with open(os.path.join(dumps, name), errors="replace") as f:
                    places["dump " + name] = f.read()
        return [where for where, text in places.items() if PASSWORD in text]

    def close(self):
        for p in self.peers:
            p.kill()
        if self.service:
            self.service.kill()
        if os.environ.get("PORTWELL_E2E_KEEP") == "1":
            print(f"kept {self.root}\n{self.report()}")
            return
        shutil.rmtree(self.root, ignore_errors=True)


def linked_peer(tree, *extra, **kw):
    peer = tree.peer(*extra, **kw)
    peer.wait_event(15, event="received", type=1, text=LINK_UP)
    return peer


def logged_in_peer(tree, *extra, **kw):
    peer = linked_peer(tree, *extra, **kw)
    peer.wait_event(15, event="received", type=1, text=LOGIN_OK)
    return peer


def received_bytes(event):
    """The bytes of a received text as vmspeer reports it (the hex form beside
    a text that is not UTF-8)."""
    return bytes.fromhex(event["hex"]) if "hex" in event else event["text"].encode()


def event_line(device, status, hid=1):
    return (f"<DeviceMessage><ADV_Hid>{hid}</ADV_Hid><ADV_DeviceName>{device}</ADV_DeviceName>"
            f"<ADV_Status>{status}</ADV_Status></DeviceMessage>")


# --- cases -------------------------------------------------------------------

CASES = {}
WINDOWS_PEER_CASES = set()  # cases that drive the link only through Tree.peer
WINDOWS_CASES = set()  # cases that also run against the Windows service under wine
LINUX_CASES = set()  # cases of the Windows service only
# What a case under wine needs more than its own time: a fresh prefix, and
# each wine program's start.
WINE_EXTRA_SECONDS = 60


def case(timeout, windows_peer=False, windows=False, linux=True):
    def register(fn):
        CASES[fn.__name__] = (fn, timeout)
        if windows_peer:
            WINDOWS_PEER_CASES.add(fn.__name__)
        if windows:
            WINDOWS_CASES.add(fn.__name__)
        if linux:
            LINUX_CASES.add(fn.__name__)
        return fn
    return register


@case(60, windows_peer=True)
def peer_session(tree):
    """One whole session of the peer tool: link, login, the devices, three
    events, a command carried out, and the run's end with exit code 0."""
    tree.start()
    peer = logged_in_peer(tree, "--command", "3:unlock", seconds=10)
    seen = peer.find(event="link_up")[0].get("service_fingerprint")
    check(seen and f"Run - service key fingerprint {seen}" in tree.log(), f"own fingerprint {seen} logged")
    devices = wait_for(lambda: len(peer.received(3)) >= 3 and peer.received(3), 10, "three devices")
    check([(d.get("name"), d.get("id"), d.get("device_type"), d.get("status")) for d in devices[:3]] ==
          [("Tür Ost", 3, 3, 1), ("Gate <B> & Co", 4, 3, 2), ("Ñandú", -1, 7, 1)], f"devices {devices}")
    tree.wait_journal("Unlock 3 ", 10)
    sent = peer.find(event="sent", type=5)
    check([(c.get("id"), c.get("command"), c.get("name")) for c in sent] == [(3, 6, "unlock")], f"sent {sent}")
    for n in (1, 2, 3):
        tree.sim("event", event_line("Tür Ost", n, hid=n))
    events = wait_for(lambda: len(peer.received(2)) >= 3 and peer.received(2), 10, "three event lines")
    check([e["text"] for e in events[:3]] == [event_line("Tür Ost", n, hid=n) for n in (3, 2, 1)],
          f"events newest first: {[e['text'] for e in events]}")
    code = peer.wait_exit(30)
    check(code == 0, f"the peer ended with exit code {code}")
    end = peer.find(event="end")
    check(len(end) == 1 and end[0].get("reason") == "seconds" and end[0].get("exit_code") == 0
          and peer.events[-1] is end[0], f"the last line is the end of the run: {end}")
    check(peer.find(event="link_down") == [], "the link stayed up to the end")
    check(tree.secrets_everywhere() == [], f"password found in {tree.secrets_everywhere()}")


@case(60, windows=True)
def link_login_devices_events(tree):
    tree.start()
    listening = tree.listening()
    check(re.search(r"LISTEN\s+0\s+5\s+0\.0\.0\.0:34500\b", listening), f"ss -ltn: {listening}")
    tree.wait_log("Run - Running", 1)
    probe = tree.probe("login", "operator", "WP_PASSWORD", "waitfor", "1", LOGIN_OK, "wait", "500", "close",
                       name="probe")
    up = probe.wait_event(15, event="received", type=1, text=LINK_UP)[0]
    check(up["length"] == 27, f"link-up text of {up['length']} bytes")
    probe.wait_event(15, event="received", type=1, text=LOGIN_OK)
    tree.wait_log("PortwellService::startApi - Login succeeded", 5)
    check(tree.journal_count('InitServer sink 3 "operator" *** 1 -> 0x00000000 connected=-1') == 1,
          "the journal's login line")
    devices = wait_for(lambda: len(probe.received(3)) >= 3 and probe.received(3), 10, "three devices")
    expected = [("Tür Ost", "3", "3", "1"), ("Gate <B> & Co", "4", "3", "2"),
                ("Ñandú", "-1", "7", "1")]
    for message, (name, id_, type_, status) in zip(devices, expected):
        raw = bytes.fromhex(message["hex"])
        root = ET.fromstring(raw)
        check(root.tag == "root" and [c.tag for c in root] == ["Name", "Id", "Type", "Status"],
              f"device document {raw!r}")
        check([c.text or "" for c in root] == [name, id_, type_, status], f"device document {raw!r}")
    check(b"&amp;" in bytes.fromhex(devices[1]["hex"]) and b"&lt;" in bytes.fromhex(devices[1]["hex"]),
          "escaped & and <")
    probe.wait_exit(20)

    # vmspeer shows devices and events; three events arrive newest first.
    peer = logged_in_peer(tree)
    wait_for(lambda: len(peer.received(3)) >= 3, 10, "vmspeer's devices")
    # The service logs its own key's fingerprint, the one the server sees.
    seen = peer.find(event="link_up")[0].get("service_fingerprint")
    check(seen and f"Run - service key fingerprint {seen}" in tree.log(), f"own fingerprint {seen} logged")
    check(f"Run - video-management server key fingerprint {tree.fingerprint}" in tree.log(), "setting logged")
    names = [d.get("name") for d in peer.received(3)]
    check(names == ["Tür Ost", "Gate <B> & Co", "Ñandú"], f"device names {names}")
    check(peer.received(3)[2].get("id") == -1, "an id of 4294967295 travels as -1")
    for n in (1, 2, 3):
        tree.sim("event", event_line("Tür Ost", n, hid=n))
    events = wait_for(lambda: len(peer.received(2)) >= 3 and peer.received(2), 10, "three event lines")
    check([received_bytes(e) for e in events[:3]] == [event_line("Tür Ost", n, hid=n).encode()
                                                      for n in (3, 2, 1)],
          f"events newest first: {[e['text'] for e in events]}")
    check(tree.secrets_everywhere() == [], f"password found in {tree.secrets_everywhere()}")


@case(60, windows=True)
def wrong_password(tree):
    tree.start()
    tree.env["WP_PASSWORD"] = "Canary-wrong-31"
    peer = linked_peer(tree)
    first = peer.wait_event(15, event="received", type=1, text=LOGIN_FAILED)[0]
    check(len(LOGIN_FAILED.encode()) == 106, "the failure text is 106 bytes")
    tree.wait_journal("InitServer", 20, count=3)
    times = tree.journal_times("InitServer")
    gaps = [b - a for a, b in zip(times, times[1:])]
    check(all(4000 <= g <= 7000 for g in gaps[:2]), f"InitServer about every 5 s: {gaps}")
    # The journal line comes before the failure text reaches the peer.
    wait_for(lambda: len(peer.find(event="received", type=1, text=LOGIN_FAILED)) >= 3, 10,
             "one failure text per attempt")
    check(tree.log_count('Server failed to connect for user "operator", restarting wrapper.') == 1,
          "the WARN line at most once per 60 s")
    check(first is not None and "Canary-wrong-31" not in tree.log(), "wrong password not logged")


@case(60, windows=True)
def commands(tree):
    tree.start()
    names = ["shunt", "unshunt", "energize", "de-energize", "lock", "unlock", "pulse"]
    extra = []
    for n in range(1, 8):
        extra += ["--command", f"3:{n}"]
    extra += ["--command", "4:pulse-for-seconds:7"]
    peer = logged_in_peer(tree, *extra)
    expected = ["Shunt 3 ", "Unshunt 3 ", "Energize 3 ", "DeEnergize 3 ", "Lock 3 ", "Unlock 3 ", "Pulse 3 ",
                "PulseForSeconds 4 0 7 "]
    tree.wait_journal("PulseForSeconds", 10)
    lines = [l for l in tree.journal() if l.split(" ", 1)[0] in
             ("Shunt", "Unshunt", "Energize", "DeEnergize", "Lock", "Unlock", "Pulse", "PulseForSeconds")]
    check(len(lines) == 8 and all(l.startswith(e) for l, e in zip(lines, expected)), f"command journal {lines}")
    check(len(names) == 7 and peer.running(), "peer still linked")

    # What the server must not send calls nothing.
    before = len(tree.journal())
    bad = ["<c><id>3</id><command>9</command></c>", "<c><id>3</id><command>0</command></c>",
           "<c><id>3</id><command>-1</command></c>", "<c><id>3</id><command>8</command><time>-4</time></c>",
           "<c><id>3</id><command>8</command><time>five</time></c>",
           "<c><id>3</id><command>5</command><time>five</time></c>"]
    actions = ["login", "operator", "WP_PASSWORD", "waitfor", "1", LOGIN_OK]
    for doc in bad:
        actions += ["text", "5", doc]
    actions += ["text", "5", "<c><id>4</id><command>6</command></c>", "wait", "1000", "close"]
    peer.kill()
    probe = tree.probe(*actions)
    tree.wait_journal("Unlock 4 ", 15)
    probe.wait_exit(20)
    added = [l for l in tree.journal()[before:] if not l.startswith(("InitServer", "CloseServer", "GetStatus",
                                                                     "ListConnectedDevices", "Created", "Run",
                                                                     "Destroyed", "Event", "GetTypeInfoCount"))]
    check(added == [l for l in added if l.startswith("Unlock 4 ")] and len(added) == 1, f"journal {added}")
    check(tree.log_count("Recieved xml for COMMAND is missing critical data.") == 1, "rate-limited WARN once")

    # A command without a login calls nothing either (once the last login has ended).
    wait_for(lambda: tree.journal_count("Destroyed") == tree.journal_count("Created"), 10, "the login ended")
    before = len(tree.journal())
    probe = tree.probe("text", "5", "<c><id>3</id><command>5</command></c>", "wait", "800", "close")
    probe.wait_exit(20)
    check(tree.journal()[before:] == [], f"journal after a command without login: {tree.journal()[before:]}")


@case(60)
def communication_server_offline(tree):
    scenario = (f"user operator {PASSWORD}\ndevice 1 3 1 Door 1\ndevice 2 3 1 Door 2\n"
                "device 801 2 801 Communication Server\ndevice 5 3 1 Door 5\n")
    with open(tree.scenario_path, "w") as f:
        f.write(scenario)
    tree.start()
    peer = logged_in_peer(tree)
    tree.wait_log("Device Communication Server, has state 801 - restarting Wrapper", 10)
    wait_for(lambda: len(peer.received(3)) >= 2, 10, "the two devices before the offline server")
    time.sleep(0.3)
    check(len(peer.received(3)) == 2, f"two devices sent: {peer.received(3)}")
    tree.wait_journal("InitServer", 10, count=2)
    times = tree.journal_times("InitServer")
    check(4000 <= times[1] - times[0] <= 7000, f"a new login about 5 s later: {times}")


@case(150, windows=True)
def winpak_restart(tree):
    tree.start()
    peer = logged_in_peer(tree, seconds=140)
    wait_for(lambda: len(peer.received(3)) >= 3, 10, "devices")
    tree.sim("restart")
    peer.wait_event(10, event="received", type=1, text="Reset Wrapper")
    tree.wait_log("Winpak software is restarting", 5)
    reset_at = time.monotonic()
    logins = tree.journal_count("InitServer")
    tree.sim("restart")  # WinPak is back; the service waits out its 60 s anyway
    # No login for 60 s, then one 5 s later.
    tree.wait_journal("InitServer", 80, count=logins + 1)
    waited = time.monotonic() - reset_at
    check(waited >= 59, f"a new login after {waited:.1f} s")
    check(tree.log_count("PortwellService::resetRestartParameters") >= 1, "reset logged")
    wait_for(lambda: len(peer.find(event="received", type=1, text=LOGIN_OK)) >= 2, 10, "a second login")
    # With nothing else to send during the wait, the service kept the link alive.
    check(peer.find(event="heartbeat", direction="received"), "heartbeats from the service during the wait")


@case(60)
def link_rules(tree):
    tree.start()
    first = logged_in_peer(tree, name="first")
    # Another address while linked: closed at once, nothing sent.
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", PORT))
    check(s.recv(100) == b"", "a connection from 127.0.0.2 reads EOF with 0 bytes")
    s.close()
    # A same-address newcomer with a wrong key leaves the link and the login alone.
    other_key = os.path.join(tree.settings, "other.pem")
    tree.keygen(other_key)
    intruder = tree.peer(key=other_key, name="intruder")
    check(intruder.wait_exit(20) == 2, f"wrong key refused with exit code 2, got {intruder.proc.returncode}")
    check(tree.journal_count("CloseServer") == 0, "WinPak login untouched")
    tree.sim("event", event_line("Tür Ost", 5))
    first.wait_event(10, event="received", type=2, text=event_line("Tür Ost", 5))
    # A good same-address reconnect replaces the link.
    logins = tree.journal_count("InitServer")
    second = tree.peer(name="second")
    second.wait_event(15, event="received", type=1, text=LINK_UP)
    check(first.wait_exit(15) == 3, "the first link was lost")
    second.wait_event(15, event="received", type=1, text=LOGIN_OK)
    journal = tree.journal()
    close_at = max(i for i, l in enumerate(journal) if l.startswith("CloseServer"))
    login_at = max(i for i, l in enumerate(journal) if l.startswith("InitServer"))
    check(close_at < login_at and tree.journal_count("InitServer") == logins + 1, f"close, then login: {journal}")


@case(60)
def silent_connection(tree):
    tree.start()
    s = socket.socket()
    s.settimeout(20)
    s.connect(("127.0.0.1", PORT))
    opened = time.monotonic()
    peer = logged_in_peer(tree)  # links at once: the silent one holds no slot
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    closed = time.monotonic() - opened
    check(9 <= closed <= 13, f"the silent connection was closed after {closed:.1f} s")
    tree.wait_log("not up within 10000 ms", 2)
    check(peer.running(), "the linked peer stays")


@case(120)
def hostile_input(tree):
    tree.start()
    big = os.path.join(tree.root, "big.xml")
    with open(big, "w") as f:
        f.write("<login><username>operator</username><password>" + "x" * (10 * 1024 * 1024) + "</password></login>")
    laughs = os.path.join(tree.root, "laughs.xml")
    with open(laughs, "w") as f:
        ents = ['<!ENTITY a0 "ha">'] + [f'<!ENTITY a{i} "' + f"&a{i-1};" * 10 + '">' for i in range(1, 10)]
        f.write('<?xml version="1.0"?><!DOCTYPE l [' + "".join(ents) + ']><l><username>&a9;</username></l>')
    deep = os.path.join(tree.root, "deep.json")
    with open(deep, "w") as f:
        f.write('{"a":' * 300 + '"x"' + "}" * 300)
    bomb = os.path.join(tree.root, "bomb.bin")
    with open(bomb, "wb") as f:
        f.write(compressed_bomb(0xFFFFFFF0))
    liar = os.path.join(tree.root, "liar.bin")
    with open(liar, "wb") as f:
        f.write(compressed_bomb(100))
    oversized = os.path.join(tree.root, "oversized.bin")
    with open(oversized, "wb") as f:
        f.write(b"\0" * (17 * 1024 * 1024))
    peer = logged_in_peer(tree, name="vmspeer")
    actions = ["login", "operator", "WP_PASSWORD", "waitfor", "1", LOGIN_OK,
               "file", "1", big, "file", "1", laughs, "file", "1", deep, "file", "1", bomb, "file", "5", bomb, "file", "1", liar,
               "repeat", "1000", "5", "<c><id>%n</id><command>x%n</command>",
               "login", "operator", "WP_PASSWORD", "text", "5", "<c><id>3</id><command>5</command></c>",
               "wait", "1500", "file", "7", oversized, "wait", "1000"]
    peak = [0.0]
    sampling = [True]

    def sample():
        while sampling[0] and tree.service.running():
            peak[0] = max(peak[0], vmrss_mb(tree.service.proc.pid))
            time.sleep(0.01)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    probe = tree.probe(*actions, heartbeat_ms=1000, seconds=60)
    # Everything before the last command was taken without losing the link.
    tree.wait_journal("Lock 3 ", 40)
    down = probe.wait_event(30, event="link_down")[0]
    sent = probe.find(event="sent")
    check(down["_t"] >= sent[-1]["_t"] and sent[-1]["type"] == 7,
          f"the link went down only for the oversized part: {down}")
    tree.wait_log("part too large", 5)
    # The service goes on: a new link logs in and carries out a command.
    peer.kill()
    again = logged_in_peer(tree, "--command", "4:lock", name="again")
    tree.wait_journal("Lock 4 ", 15)
    sampling[0] = False
    sampler.join(2)
    check(0 < peak[0] < 100, f"VmRSS peaked at {peak[0]:.1f} MB")
    check(again.running() and tree.service.running(), "service and link alive")
    check(tree.secrets_everywhere() == [], f"password found in {tree.secrets_everywhere()}")


def compressed_bomb(claimed):
    """A compressed markup block (8-byte header: magic 0x1212ABAB, size) whose
    stream inflates to 60 MiB, announcing `claimed` bytes."""
    import struct
    import zlib
    payload = zlib.compress(b"<a>" + b"A" * (60 * 1024 * 1024) + b"</a>", 9)
    return struct.pack("<II", 0x1212ABAB, claimed) + payload


def vmrss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


@case(30, windows=True)
def stop_sigint(tree):
    tree.start()
    peer = logged_in_peer(tree)
    started = time.monotonic()
    code = tree.stop(signal.SIGINT, timeout=5)
    took = time.monotonic() - started
    check(code == 0, f"exit code {code}")
    check(took <= 2.5, f"ended {took:.2f} s after SIGINT")
    tree.wait_log("Run - Ended Successfully", 1)
    check(tree.journal_count("CloseServer") == 1, "the WinPak login was closed")
    peer.wait_exit(10)


@case(30)
def sigterm_during_login(tree):
    with open(tree.scenario_path, "a") as f:
        f.write("delay InitServer 3000 times 1\n")
    tree.start()
    peer = linked_peer(tree)
    tree.wait_log("Connecting to API", 10)
    time.sleep(0.3)
    tree.service.proc.send_signal(signal.SIGTERM)
    code = tree.service.wait_exit(10)
    check(code == 0, f"exit code {code}")
    tree.wait_log("Run - Ended Successfully", 1)
    check(tree.journal_count("CloseServer") == 1, "the login made during the signal was closed")


@case(30)
def missing_fingerprint(tree):
    os.remove(os.path.join(tree.settings, "portwell.ini"))
    tree.start()
    tree.wait_log("every encrypted link will be refused", 5)
    crit = wait_for(lambda: [l for l in tree.service.stdout().splitlines() if l.startswith("[CRIT]")], 5,
                    "the CRIT line on standard output")
    check(len(crit) == 1 and "portwell.ini" in crit[0], f"one CRIT line: {crit}")
    peer = tree.peer()
    check(peer.wait_exit(20) == 2, f"peer refused with exit code 2, got {peer.proc.returncode}")
    check(tree.journal_count("InitServer") == 0, "no login")
    # A malformed setting is refused the same way.
    tree.stop()
    tree.write_setting("vms_fingerprint = not-a-fingerprint\n")
    tree.start()
    peer = tree.peer(name="vmspeer-2")
    check(peer.wait_exit(20) == 2, "refused with a malformed setting")


@case(30, windows=True)
def fault_guard(tree):
    service = tree.start(env={"PORTWELL_TEST_FAULT": "segv"}, wait_listening=False)
    code = service.wait_exit(20)
    check(code == 129, f"exit code {code} after a fault")
    dumps = os.path.join(tree.root, "dumps")
    check(os.path.isdir(dumps) and os.listdir(dumps), "a dump was written")
    if tree.windows:
        # A minidump of the fault: the faulting thread and the access violation.
        check_minidump(dumps, ACCESS_VIOLATION)
        shutil.rmtree(dumps)
    service = tree.start(args=("service-console", "jitd"), env={"PORTWELL_TEST_FAULT": "segv"},
                         wait_listening=False)
    code = service.wait_exit(20)
    if tree.windows:
        # The fault goes to the system's handling, which ends the process
        # with the fault's code: no guard, no dump.
        check(code == ACCESS_VIOLATION & 0xFF, f"with jitd the system ends it with the fault's code, got {code}")
        check(not os.path.isdir(dumps), f"no dump with jitd: {os.listdir(dumps) if os.path.isdir(dumps) else ''}")
    else:
        check(code == -signal.SIGSEGV, f"with jitd it dies of the signal, got {code}")
    service = tree.start(env={"PORTWELL_TEST_FAULT": "throw"}, wait_listening=False)
    code = service.wait_exit(20)
    check(code == 129, f"exit code {code} after an escaping exception")
    if tree.windows:
        # The exception is recorded under the program's own code.
        check_minidump(dumps, UNCAUGHT_EXCEPTION)


ACCESS_VIOLATION = 0xC0000005
UNCAUGHT_EXCEPTION = 0xE0505743  # the guard's code for an exception nothing caught
MINIDUMP_WITH_DATA_SEGS = 0x1


def read_minidump(data):
    """The header, the thread ids and the exception stream of a minidump."""
    import struct
    check(len(data) >= 32, f"a minidump of {len(data)} bytes")
    signature, version, streams, directory, _, _, flags = struct.unpack_from("<IIIIIIQ", data, 0)
    check(signature == 0x504D444D and version & 0xFFFF == 0xA793,
          f"a minidump header: signature {signature:#x} version {version:#x}")
    facts = {"flags": flags, "threads": [], "exception": None}
    for i in range(streams):
        kind, size, rva = struct.unpack_from("<III", data, directory + 12 * i)
        check(rva + size <= len(data), f"stream {kind} inside the file")
        if kind == 3:  # ThreadListStream: count, then 48-byte MINIDUMP_THREADs
            (count,) = struct.unpack_from("<I", data, rva)
            facts["threads"] = [struct.unpack_from("<I", data, rva + 4 + 48 * n)[0] for n in range(count)]
        elif kind == 6:  # ExceptionStream: thread id, alignment, MINIDUMP_EXCEPTION
            thread, _, code = struct.unpack_from("<III", data, rva)
            facts["exception"] = (thread, code)
    return facts


def check_minidump(folder, code):
    names = os.listdir(folder)
    check(len(names) == 1 and re.fullmatch(r"vel_portwell-.+\.dmp", names[0]), f"one dump file: {names}")
    with open(os.path.join(folder, names[0]), "rb") as f:
        facts = read_minidump(f.read())
    check(facts["flags"] & MINIDUMP_WITH_DATA_SEGS, f"a dump with the data segments: flags {facts['flags']:#x}")
    check(facts["exception"] and facts["exception"][1] == code,
          f"the exception stream names code {code:#x}: {facts['exception']}")
    check(facts["exception"][0] in facts["threads"],
          f"the faulting thread {facts['exception'][0]} is one of the dump's threads {facts['threads']}")


@case(30, windows=True)
def fault_before_working_folder(tree):
    # Started from another folder, as the service manager starts it from the
    # root folder: a fault before the runner sets the working folder still
    # leaves its dump in the tree and nothing where the process started.
    start = tempfile.mkdtemp(prefix="portwell-e2e-start-")
    try:
        os.makedirs(os.path.join(tree.root, "files"))
        for fault in ("segv", "throw"):
            service = tree.start(env={"PORTWELL_TEST_FAULT": fault}, wait_listening=False, cwd=start)
            code = service.wait_exit(20)
            check(code == 129, f"exit code {code} after '{fault}'")
            check(os.listdir(start) == [], f"nothing in the start folder after '{fault}': {os.listdir(start)}")
            dumps = os.path.join(tree.root, "dumps")
            check(os.path.isdir(dumps) and os.listdir(dumps), f"a dump in the tree after '{fault}'")
            check("Wrote minidump for 'vel_portwell' to '" + tree.native(tree.root) + "/dumps/" in service.stdout(),
                  f"the dump's line names the tree's folder: {service.stdout()}")
            shutil.rmtree(dumps)
        with open(os.path.join(tree.root, "files", "dumps.log")) as f:
            check(len(f.read().splitlines()) == 2, "both dumps journalled in the tree")
    finally:
        shutil.rmtree(start, ignore_errors=True)


SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\vel_portwell"
SYSTEM_ENVIRONMENT = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment"


def service_state(tree):
    """The state that `sc query` reports ("RUNNING", ...), or None."""
    r = tree.run_tool("sc", "query", "vel_portwell")
    m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", r.stdout)
    return m.group(1) if r.returncode == 0 and m else None


@case(90, windows=True, linux=False)
def service_mode(tree):
    """vel_portwell.exe under the prefix's service control manager: installed
    with automatic start and its quoted path, started to RUNNING with a linked
    and logged-in server, stopped to STOPPED, removed."""
    # The service manager gives a service the system's environment, not the
    # caller's: the simulator's settings go there. Wine's manager reads it
    # once, when it starts its first service, so the prefix starts again.
    for name in ("WPSIM_SCENARIO", "WPSIM_JOURNAL", "WPSIM_CONTROL"):
        tree.tool("reg", "add", SYSTEM_ENVIRONMENT, "/v", name, "/t", "REG_SZ", "/d", tree.env[name], "/f")
    tree.wine.restart()
    exe = tree.native(os.path.join(tree.bin, "vel_portwell.exe"))
    tree.tool("vel_portwell", "service-install")
    tree.wait_log(f"UTL::Service::run - installed service 'vel_portwell' running '{exe}'", 5)
    # Wine's sc has no qc: the configuration as the service's registry key holds it.
    config = tree.tool("reg", "query", SERVICE_KEY).stdout
    check(re.search(r"^\s*Start\s+REG_DWORD\s+0x2$", config, re.M), f"automatic start: {config}")
    check(re.search(r"^\s*Type\s+REG_DWORD\s+0x10$", config, re.M), f"its own process: {config}")
    check(re.search(r"^\s*ImagePath\s+REG_SZ\s+" + re.escape(f'"{exe}"') + "$", config, re.M),
          f"the quoted path: {config}")

    r = tree.run_tool("sc", "start", "vel_portwell")
    check(r.returncode == 0 or service_state(tree) in ("START_PENDING", "RUNNING"),
          f"sc start: exit {r.returncode}: {r.stdout} {r.stderr}")
    wait_for(lambda: service_state(tree) == "RUNNING", 20, "the service RUNNING")
    tree.wait_log("Run - Running", 10)
    peer = logged_in_peer(tree, "--command", "3:unlock")
    wait_for(lambda: len(peer.received(3)) >= 3, 10, "the devices")
    tree.wait_journal("Unlock 3 ", 10)

    r = tree.run_tool("sc", "stop", "vel_portwell")
    check(r.returncode == 0, f"sc stop: exit {r.returncode}: {r.stdout} {r.stderr}")
    wait_for(lambda: service_state(tree) == "STOPPED", 20, "the service STOPPED")
    tree.wait_log("Run - Ended Successfully", 5)
    tree.wait_log("==== Completed 'vel_portwell'", 5)
    log = tree.log()
    at = [log.find(line) for line in ("RegisterServiceCtrlHandler\n", "==== Start 'vel_portwell'\n",
                                      "Run - Running\n", "UTL::Service::controlHandler - SERVICE_CONTROL_STOP\n",
                                      "Stop - Stop\n", "Run - Ended Successfully\n",
                                      "==== Completed 'vel_portwell'\n")]
    check(-1 not in at and at == sorted(at), f"the service's lines in order: {at}\n{tail(log)}")
    check(tree.journal_count("CloseServer") == 1, "the WinPak login was closed")
    peer.wait_exit(15)

    tree.tool("vel_portwell", "service-remove")
    tree.wait_log("UTL::Service::run - removed service 'vel_portwell'", 5)
    check(service_state(tree) is None, "the service is gone")
    check(tree.secrets_everywhere() == [], f"password found in {tree.secrets_everywhere()}")


@case(30)
def notify_socket(tree):
    path = os.path.join(tree.root, "notify.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(10)
    service = tree.start(args=(), env={"NOTIFY_SOCKET": path}, wait_listening=False)
    messages = []
    deadline = time.monotonic() + 15
    while not any("READY=1" in m for m in messages) and time.monotonic() < deadline:
        messages.append(sock.recv(4096).decode())
    check(any("READY=1" in m for m in messages), f"READY=1 sent: {messages}")
    wait_for(tree.listening, 10, "port 34500 listening")
    peer = logged_in_peer(tree)
    service.proc.send_signal(signal.SIGTERM)
    while not any("STOPPING=1" in m for m in messages) and time.monotonic() < deadline + 10:
        messages.append(sock.recv(4096).decode())
    check(any("STOPPING=1" in m for m in messages), f"STOPPING=1 sent: {messages}")
    code = service.wait_exit(10)
    check(code == 0, f"exit code {code}")
    tree.wait_log("Run - Ended Successfully", 1)
    peer.wait_exit(10)


@case(120)
def run_script(tree):
    script = os.path.join(tree.args.source, "scripts", "run")
    env = dict(os.environ)
    env["PORTWELL_RUN_NO_BUILD"] = "1"
    env["PORTWELL_BUILD_DIR"] = os.path.dirname(tree.args.stage)
    r = subprocess.run([script, "--seconds", "10"], env=env, capture_output=True, text=True, timeout=100)
    out = r.stdout + r.stderr
    check(r.returncode == 0, f"scripts/run exit {r.returncode}:\n{tail(out, 60)}")
    check("device:" in out and "event:" in out, f"devices and events shown:\n{tail(out, 60)}")
    check(PASSWORD not in out, "no password")
    # Another program on the port: one line, nothing started.
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("0.0.0.0", PORT))
    holder.listen(1)
    r = subprocess.run([script, "--seconds", "5"], env=env, capture_output=True, text=True, timeout=60)
    holder.close()
    lines = (r.stdout + r.stderr).strip().splitlines()
    check(r.returncode == 1 and len(lines) == 1 and "34500 is already in use" in lines[0],
          f"port taken: exit {r.returncode}: {lines}")


CASE_NAMES = sorted(CASES)


def in_namespace_or_reexec(argv):
    if os.environ.get("PORTWELL_E2E_NETNS") == "1":
        return None
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        return None  # no namespaces: run here, one case at a time (CTest locks the port)
    env = dict(os.environ, PORTWELL_E2E_NETNS="1")
    cmd = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable, *argv]
    return subprocess.run(cmd, env=env).returncode


class WinePrefix:
    """A wine prefix of the case's own, made anew, whose wine server runs in
    this process's network namespace for as long as the case runs."""

    def __init__(self, path):
        self.path = os.path.abspath(path)

    def start(self):
        shutil.rmtree(self.path, ignore_errors=True)
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        # Every wine program of the case (the peer through Tree.env) uses it.
        os.environ["WINEPREFIX"] = self.path
        os.environ["WINEDEBUG"] = "-all"
        self.run("wineboot", "-i")
        self.run("wineserver", "-w")
        self.serve()

    def serve(self):
        self.run("wineserver", "-p")
        # The first program after the server starts may hang; one program first.
        self.run("wine", "cmd", "/c", "exit")

    def restart(self):
        """Ends every program of the prefix and its server, and starts them
        again (the prefix's services read the system's settings anew)."""
        self.run("wineserver", "-k")
        self.run("wineserver", "-w")
        self.serve()

    def run(self, *args, timeout=60):
        # Output goes to a file, not a pipe: the wine server these start lives
        # on with the pipe's ends.
        with tempfile.TemporaryFile() as out:
            try:
                code = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                      timeout=timeout).returncode
            except subprocess.TimeoutExpired:
                code = f"none within {timeout} s"
            if code != 0:
                out.seek(0)
                text = out.read().decode("utf-8", "replace")
                raise Failure(f"{' '.join(args)}: exit {code}: {tail(text)}")

    def close(self):
        try:
            self.run("wineserver", "-k")
        except Failure:
            pass  # no server left is what is wanted
        if os.environ.get("PORTWELL_E2E_KEEP") != "1":
            shutil.rmtree(self.path, ignore_errors=True)


def missing_programs(args):
    """What a case cannot run without, for a skip with its reason."""
    needed = [os.path.join(args.stage or "", "bin", "vmspeer"), os.path.join(args.tools or "", "pwlinkprobe")]
    if args.windows_peer:
        needed += [os.path.join(args.stage or "", "bin", "vel_portwell"), args.windows_peer]
    else:
        needed += [os.path.join(args.windows_service, "bin", name)
                   for name in ("vel_portwell.exe", "Latchkit.dll", "wpsim.dll")]
    missing = [path for path in needed if not os.path.isfile(path)]
    return missing + [tool for tool in ("wine", "wineboot", "wineserver") if not shutil.which(tool)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--stage")
    parser.add_argument("--tools")
    parser.add_argument("--source")
    parser.add_argument("--case")
    parser.add_argument("--windows-peer", metavar="VMSPEER_EXE",
                        help="the server is the Windows build's peer tool, run under wine")
    parser.add_argument("--windows-service", metavar="WINSTAGE",
                        help="the service is the Windows build's (WINSTAGE/bin), run under wine")
    parser.add_argument("--wine-prefix", help="the case's own wine prefix (made anew, removed after)")
    args = parser.parse_args()
    if args.windows_peer and args.windows_service:
        print("--windows-peer and --windows-service exclude each other", file=sys.stderr)
        return 1
    if args.list:
        for name in CASE_NAMES:
            if args.windows_peer is not None:
                if name in WINDOWS_PEER_CASES:
                    print(name, CASES[name][1])
            elif args.windows_service is not None:
                if name in WINDOWS_CASES:
                    print(name, CASES[name][1] + WINE_EXTRA_SECONDS)
            elif name in LINUX_CASES:
                print(name, CASES[name][1])
        return 0
    if args.case not in CASES:
        print(f"unknown case {args.case}", file=sys.stderr)
        return 1
    if args.windows_peer and (args.case not in WINDOWS_PEER_CASES or not args.wine_prefix):
        print(f"{args.case}: not a case for the Windows peer, or no --wine-prefix", file=sys.stderr)
        return 1
    if args.windows_service and (args.case not in WINDOWS_CASES or not args.wine_prefix):
        print(f"{args.case}: not a case for the Windows service, or no --wine-prefix", file=sys.stderr)
        return 1
    if not args.windows_peer and not args.windows_service and args.case not in LINUX_CASES:
        print(f"{args.case}: a case of the Windows service only (--windows-service)", file=sys.stderr)
        return 1
    if args.windows_peer or args.windows_service:
        # The Windows tree names the Linux build it runs against; without one
        # (or without wine) there is nothing to run the peer against.
        missing = missing_programs(args)
        if missing:
            print(f"{args.case}: skipped: no Linux build or no wine (the Windows tree's PORTWELL_LINUX_BUILD_DIR "
                  f"names the Linux build folder); not found: {', '.join(missing)}")
            return SKIP
    code = in_namespace_or_reexec([os.path.abspath(__file__)] + sys.argv[1:])
    if code is not None:
        return code
    fn, _ = CASES[args.case]
    wine = None
    tree = None
    try:
        if args.windows_peer or args.windows_service:
            wine = WinePrefix(args.wine_prefix)
            wine.start()
        tree = Tree(args)
        tree.wine = wine
        fn(tree)
        print(f"{args.case}: passed")
        return 0
    except Failure as e:
        print(f"{args.case}: FAILED: {e}\n{tree.report() if tree else ''}")
        return 1
    finally:
        if tree:
            tree.close()
        if wine:
            wine.close()


if __name__ == "__main__":
    sys.exit(main())
