#!/usr/bin/env python3
"""mirel-gadget and mirel-flash on a real kernel, inside the test VM.

  gadget_tests.py CASE

Each case starts gadgets on dummy_hcd's device controllers, runs the real
mirel-flash against them through the kernel's host stack, and checks what
the programs said and what each gadget received (--log) and holds (--dump).
Every wait is for an event: a line from a gadget, a device in sysfs, a JSON
event from mirel-flash, a program's end; the limits are only there for a
broken run.
"""

import ctypes
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

BUILD = os.environ["MIREL_BUILD"]
GADGET = os.path.join(BUILD, "emulator", "mirel-gadget")
FLASH = os.environ.get("MIREL_FLASH", os.path.join(BUILD, "src", "flash", "mirel-flash"))
MKIMAGE = os.path.join(BUILD, "tools", "mirel-mkimage")
TEST_USER = os.environ.get("MIREL_TEST_USER", "")
LIMIT = 60  # seconds: never reached unless something is broken
BASE = 0x4000
BLOCK = 256
DONE, DEVICE_FAILED, INTERRUPTED, DENIED = 0, 74, 130, 77
# The bus's speed (vm-stage2 loads dummy_hcd at full or at high speed) and
# the bulk packet size that goes with it.
SPEED = int(os.environ.get("MIREL_USB_SPEED", "12"))
PACKET = 512 if SPEED == 480 else 64
CMD_GET_INFO, CMD_ERASE, CMD_PROGRAM = 2, 4, 5


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def controllers():
    return sorted(os.listdir("/sys/class/udc"))


def host_port(controller):
    """The port a gadget on `controller` appears at: dummy_udc.N pairs with
    dummy_hcd.N, whose root hub has the one port 1."""
    index = controller.rsplit(".", 1)[1]
    hcd = f"/sys/devices/platform/dummy_hcd.{index}"
    buses = [name for name in os.listdir(hcd) if re.fullmatch(r"usb\d+", name)]
    check(len(buses) == 1, f"{hcd}: root hubs {buses}")
    return f"{buses[0][3:]}-1"


def present(port):
    try:
        with open(f"/sys/bus/usb/devices/{port}/idVendor") as f:
            return f.read().strip() == "1781"
    except OSError:
        return False


def wait_until(what, ready, limit=LIMIT):
    deadline = time.monotonic() + limit
    while not ready():
        if time.monotonic() > deadline:
            raise Failed(f"timed out after {limit} s waiting for {what}")
        time.sleep(0.02)


def settle():
    subprocess.run(["udevadm", "settle", "--timeout=60"], check=True)


# Every gadget started, so that a failed case still takes them all out.
RUNNING = []


class Gadget:
    """A mirel-gadget process on one controller; its stdout lines are kept
    as they come, so that a test can wait for one."""

    def __init__(self, name, controller, *options):
        self.name = name
        self.controller = controller
        self.port = host_port(controller)
        self.log = f"{name}.log"
        self.dump = f"{name}.mem"
        self.lines = []
        self.mount_point = None
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(
            [GADGET, "--udc", controller, "--log", self.log, "--dump", self.dump, *options],
            stdout=subprocess.PIPE, stderr=open(f"{name}.err", "w"), text=True)
        threading.Thread(target=self._read, daemon=True).start()
        RUNNING.append(self)
        self.wait_line("configured by the host")
        self.mount_point = functionfs_mounts().get(f"mirel-{self.proc.pid}")
        check(self.mount_point, f"{name}: no FunctionFS mounted for it")
        wait_until(f"{name} at {self.port}", lambda: present(self.port))
        settle()  # udev has applied (or not) the rule to the node
        # One that leaves by time may be gone by now.
        if "--leave-after" not in options:
            self.expect_speed()

    def expect_speed(self):
        """The host has the device at the bus's speed, its bulk endpoints
        with that speed's packets."""
        device = f"/sys/bus/usb/devices/{self.port}"
        with open(f"{device}/speed") as f:
            speed = f.read().strip()
        check(speed == str(SPEED), f"{self.name}: at {speed} Mbit/s, not {SPEED}")
        for endpoint in ("ep_81", "ep_02"):
            with open(f"{device}/{self.port}:1.0/{endpoint}/wMaxPacketSize") as f:
                packet = int(f.read().strip(), 16)
            check(packet == PACKET, f"{self.name}: {endpoint} has {packet}-byte packets, not {PACKET}")

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)  # the end
            self.cond.notify_all()

    def wait_line(self, text, limit=LIMIT):
        """Waits for a line holding `text`; returns when it came (monotonic)."""
        deadline = time.monotonic() + limit
        with self.cond:
            while True:
                for line in self.lines:
                    if line is not None and text in line:
                        return
                if None in self.lines:
                    raise Failed(f"{self.name} ended before saying '{text}': {self.lines} "
                                 f"{open(self.name + '.err').read()}")
                left = deadline - time.monotonic()
                check(left > 0, f"{self.name} did not say '{text}' in {limit} s: {self.lines}")
                self.cond.wait(left)

    def stop(self, how=signal.SIGTERM):
        """The board is taken out; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(how)
        return self.wait()

    def wait(self, limit=LIMIT):
        status = self.proc.wait(limit)
        expect_nothing_left(self.name, self.proc.pid, self.mount_point)
        wait_until(f"{self.name} to leave {self.port}", lambda: not present(self.port))
        return status

    def frames(self):
        return [line for line in read_log(self.log) if line["kind"] == "frame"]


def functionfs_mounts():
    """{device name: mount point} of every FunctionFS mounted."""
    with open("/proc/mounts") as f:
        return {words[0]: words[1] for words in (line.split() for line in f) if words[2] == "functionfs"}


def expect_nothing_left(name, pid, mount_point=None):
    """No gadget, FunctionFS mount or mount point of process `pid` remains;
    with no pid, none of any gadget."""
    gadgets = os.listdir("/sys/kernel/config/usb_gadget")
    check(f"mirel-{pid}" not in gadgets if pid else not gadgets, f"{name} left a gadget in configfs: {gadgets}")
    mounts = functionfs_mounts()
    check(f"mirel-{pid}" not in mounts if pid else not mounts, f"{name} left FunctionFS mounted: {mounts}")
    if mount_point:
        check(not os.path.exists(mount_point), f"{name} left {mount_point}")
    if not pid:
        left = [entry for entry in os.listdir("/tmp") if entry.startswith("mirel-gadget.")]
        check(not left, f"{name} left {left} in /tmp")


def read_log(path):
    entries = []
    with open(path) as f:
        for text in f:
            words = text.split()
            entry = {"kind": words[0], "flags": set()}
            for word in words[1:]:
                key, eq, value = word.partition("=")
                if eq:
                    entry[key] = value
                else:
                    entry["flags"].add(word)
            entries.append(entry)
    return entries


def read_dump(path):
    """The dump as {address: bytes} of adjacent stretches."""
    ranges = []
    with open(path) as f:
        for line in f:
            address, data = line.split()
            at = int(address.rstrip(":"), 16)
            data = bytes.fromhex(data)
            if ranges and ranges[-1][0] + len(ranges[-1][1]) == at:
                ranges[-1][1].extend(data)
            else:
                ranges.append([at, bytearray(data)])
    return [(at, bytes(data)) for at, data in ranges]


def make_image(name, size, scrambled=False):
    """The image file and the bytes the device must then hold."""
    plain = f"{name}.plain"
    subprocess.run([MKIMAGE, "--size", str(size), "--base", str(BASE), plain], check=True)
    path = plain
    if scrambled:
        path = f"{name}.dfu"
        subprocess.run([MKIMAGE, "--size", str(size), "--base", str(BASE), "--scramble", path], check=True)
    with open(plain, "rb") as f:
        return os.path.abspath(path), f.read()


def as_user(command):
    return ["setpriv", f"--reuid={TEST_USER}", f"--regid={TEST_USER}", "--init-groups", "--", *command]


def flash(*args, user=False, limit=LIMIT):
    """Runs mirel-flash to its end: (status, stdout, stderr, seconds)."""
    command = [FLASH, *args]
    start = time.monotonic()
    done = subprocess.run(as_user(command) if user else command, capture_output=True, text=True,
                          timeout=limit)
    return done.returncode, done.stdout, done.stderr, time.monotonic() - start


def expect_updated(gadget, image, blocks_held=None):
    """The gadget's log holds one whole run (erase, then every block in
    order, each frame whole) and its memory the image byte for byte."""
    frames = gadget.frames()
    for frame in frames:
        check("malformed" not in frame["flags"], f"{gadget.name}: a malformed frame: {frame}")
        check(frame["length"] == frame["field"], f"{gadget.name}: a frame arrived cut or merged: {frame}")
    erases = [f for f in frames if int(f["code"]) == CMD_ERASE]
    check(len(erases) == 1, f"{gadget.name}: {len(erases)} erases")
    check(int(erases[0]["address"], 16) == BASE, f"{gadget.name}: erase at {erases[0]['address']}")
    check(int(erases[0]["count"]) >= len(image), f"{gadget.name}: erase of {erases[0]['count']} bytes")
    programs = [f for f in frames if int(f["code"]) == CMD_PROGRAM]
    blocks = (len(image) + BLOCK - 1) // BLOCK
    check(len(programs) == blocks, f"{gadget.name}: {len(programs)} blocks, not {blocks}")
    for k, frame in enumerate(programs):
        check(int(frame["address"], 16) == BASE + k * BLOCK, f"{gadget.name}: block {k} at {frame['address']}")
    check(frames.index(erases[0]) < frames.index(programs[0]), f"{gadget.name}: programmed before the erase")
    dump = read_dump(gadget.dump)
    check(len(dump) == 1 and dump[0][0] == BASE, f"{gadget.name}: holds {[(hex(a), len(b)) for a, b in dump]}")
    held = dump[0][1]
    # The last block is padded with the erased value.
    check(held[:len(image)] == image, f"{gadget.name}: does not hold the image byte for byte")
    check(set(held[len(image):]) <= {0xFF}, f"{gadget.name}: bytes past the image")


def json_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


# The cases.

def case_update():
    """list, info and update, plain and scrambled, as root."""
    port = host_port(controllers()[0])
    for scrambled in (False, True):
        image_path, image = make_image(f"image-{scrambled}", 20000 + (BLOCK if scrambled else 0), scrambled)
        g = Gadget(f"board-{scrambled}", controllers()[0], "--serial", "0x0042", "--firmware-version", "1.2.3")
        status, out, err, _ = flash("list")
        check(status == DONE, f"list: {status} {err}")
        check(re.search(rf"^0\s+{port}\s+\d+:\d+\s+serial 66\s+platform 0x0102\s+1\.2\.3$", out, re.M),
              f"list: {out!r}")
        status, out, err, _ = flash("info")
        check(status == DONE, f"info: {status} {err}")
        for line in ("Version on device: 1.2.3", "Serial: 66", "Platform: 0x0102", f"Port: {port}"):
            check(line in out, f"info lacks {line!r}: {out!r}")
        status, out, err, seconds = flash("update", image_path)
        check(status == DONE, f"update: {status} {err}")
        check("Programing Done" in err, f"update: {err!r}")
        check(g.stop(signal.SIGINT if scrambled else signal.SIGTERM) == 0, "the gadget's status")
        expect_updated(g, image)
        print(f"update ({'scrambled' if scrambled else 'plain'}, {len(image)} bytes): {seconds:.2f} s")


def case_whole_packets():
    """An information reply of whole packets (256 bytes, four packets, at
    full speed; 512 bytes, one packet, at high speed) still ends the host's
    read: the gadget sends a zero-length packet."""
    reply = 4 * PACKET if PACKET == 64 else PACKET
    g = Gadget("board", controllers()[0], "--info-size", str(reply - 4), "--firmware-version", "whole")
    status, out, err, seconds = flash("info")
    check(status == DONE, f"info: {status} {err}")
    check("Version on device: whole" in out, f"info: {out!r}")
    # Without the zero-length packet the read ends only at its time-out.
    check(seconds < 5, f"info took {seconds:.2f} s")
    check(g.stop() == 0, "the gadget's status")
    infos = [f for f in g.frames() if int(f["code"]) == CMD_GET_INFO]
    check(infos and all(f["length"] == "4" for f in infos), f"GET_INFO frames: {infos}")
    print(f"info with a {reply}-byte reply at {SPEED} Mbit/s: {seconds:.2f} s")


def case_access():
    """With the udev rule, a user in plugdev and not root lists, reads and
    updates the device."""
    check(TEST_USER, "no test user")
    image_path, image = make_image("image", 4000, True)
    os.chmod(".", 0o777)
    g = Gadget("board", controllers()[0], "--serial", "7")
    status, out, err, _ = flash("list", user=True)
    check(status == DONE and "serial 7" in out, f"list as {TEST_USER}: {status} {out!r} {err!r}")
    status, out, err, _ = flash("info", user=True)
    check(status == DONE and "Serial: 7" in out, f"info as {TEST_USER}: {status} {err!r}")
    status, out, err, _ = flash("update", image_path, user=True)
    check(status == DONE, f"update as {TEST_USER}: {status} {err!r}")
    check(g.stop() == 0, "the gadget's status")
    expect_updated(g, image)
    # The gadget itself needs root, and says so.
    done = subprocess.run(as_user([GADGET, "--udc", controllers()[0]]), capture_output=True, text=True,
                          timeout=LIMIT)
    check(done.returncode == DENIED and "needs root" in done.stderr, f"as {TEST_USER}: {done.returncode} "
          f"{done.stderr!r}")
    expect_nothing_left("the gadget run without root", None)


def case_no_rule():
    """Without the udev rule, the same user is denied: 77 and the hint, and
    list names the reason."""
    check(TEST_USER, "no test user")
    image_path, _ = make_image("image", 4000)
    os.chmod(".", 0o777)
    g = Gadget("board", controllers()[0])
    status, out, err, _ = flash("list", user=True)
    check("access denied" in out + err, f"list as {TEST_USER}: {status} {out!r} {err!r}")
    for command in (["info"], ["update", image_path]):
        status, out, err, _ = flash(*command, user=True)
        check(status == DENIED, f"{command[0]} as {TEST_USER}: {status} {err!r}")
        check("Access to the device was denied" in err and "udev rule" in err and "plugdev" in err,
              f"{command[0]}: no hint: {err!r}")
    check(g.stop() == 0, "the gadget's status")
    check(not g.frames(), f"the denied user reached the device: {g.frames()}")


def case_unplug():
    """A board pulled out after its fifth block: 74 at once, the five blocks
    counted; the device's log ends there."""
    image_path, image = make_image("image", 40 * BLOCK)
    g = Gadget("board", controllers()[0], "--unplug-after-block", "5")
    proc = subprocess.Popen([FLASH, "update", image_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    g.wait_line("unplugging")
    pulled = time.monotonic()
    out, err = proc.communicate(timeout=LIMIT)
    after = time.monotonic() - pulled
    check(proc.returncode == DEVICE_FAILED, f"update: {proc.returncode} {err!r}")
    # As under the emulation: the block the board answered before it went
    # counts, the next one fails.
    check(f"Programming Error (block at 0x{BASE + 5 * BLOCK:08X}; the device holds {5 * BLOCK} of" in err,
          f"update: {err!r}")
    check(after < 5, f"mirel-flash ended {after:.2f} s after the unplug")
    check(g.wait() == 0, "the gadget's status after unplugging itself")
    frames = g.frames()
    programs = [f for f in frames if int(f["code"]) == CMD_PROGRAM]
    check(len(programs) == 5, f"{len(programs)} blocks reached the board")
    check(frames[-1] is programs[-1], f"the log goes on after the fifth block: {frames[-1]}")
    held = read_dump(g.dump)
    check(held == [(BASE, image[:5 * BLOCK])], f"holds {[(hex(a), len(b)) for a, b in held]}")
    print(f"unplugged after block 5: mirel-flash ended {after:.2f} s later")

    # Taken out by time, idle: the host sees it go.
    idle = Gadget("idle", controllers()[0], "--leave-after", "1000")
    idle.wait_line("unplugging")
    check(idle.wait() == 0, "the idle gadget's status")
    check(not idle.frames(), "the idle gadget received something")


class Station:
    """mirel-flash station with its JSON events read as they come."""

    def __init__(self, *args):
        self.events = []
        self.cond = threading.Condition()
        self.err = open("station.err", "w+")
        self.proc = subprocess.Popen([FLASH, "--json", *args], stdout=subprocess.PIPE, stderr=self.err, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.events.append(json.loads(line))
                self.cond.notify_all()

    def wait_event(self, accept, what):
        deadline = time.monotonic() + LIMIT
        with self.cond:
            while not any(accept(e) for e in self.events):
                left = deadline - time.monotonic()
                check(left > 0 and self.proc.poll() is None, f"no {what}: {self.events}")
                self.cond.wait(min(left, 0.5))


def case_station():
    """A station on two ports with hotplug through udev: two boards
    programmed, one taken out and another (another serial) programmed in
    its socket; events and record field by field; SIGINT ends it (130)."""
    image_path, image = make_image("image", 30 * BLOCK, True)
    c0, c1 = controllers()[:2]
    p0, p1 = host_port(c0), host_port(c1)
    record = "record.jsonl"
    station = Station("--log", record, "--port", p0, "--port", p1, "station", image_path)
    station.wait_event(lambda e: e.get("event") == "station", "station event")

    def result_for(serial):
        return lambda e: e.get("event") == "result" and e.get("serial") == serial

    first = Gadget("first", c0, "--serial", "100")
    other = Gadget("other", c1, "--serial", "200")
    station.wait_event(result_for(100), "result for 100")
    station.wait_event(result_for(200), "result for 200")
    check(first.stop() == 0, "the first board's status")
    station.wait_event(lambda e: e.get("event") == "detach" and e.get("port") == p0, f"detach at {p0}")
    second = Gadget("second", c0, "--serial", "101")
    station.wait_event(result_for(101), "result for 101")
    station.proc.send_signal(signal.SIGINT)
    check(station.proc.wait(LIMIT) == INTERRUPTED, "the station's status after SIGINT")
    for g in (second, other):
        check(g.stop() == 0, f"{g.name}'s status")
    for g in (first, other, second):
        expect_updated(g, image)

    events = station.events
    check(events[0]["event"] == "station" and events[0]["length"] == len(image), f"first event {events[0]}")
    summary = events[-1]
    check(summary["event"] == "summary" and set(summary) == {"event", "programmed", "failed", "seconds"},
          f"summary {summary}")
    check(summary["programmed"] == 3 and summary["failed"] == 0, f"summary {summary}")

    def at(port):
        return [e["event"] for e in events if e.get("port") == port and e["event"] != "progress"]

    check(at(p0) == ["attach", "erase", "result", "detach", "attach", "erase", "result"], f"{p0}: {at(p0)}")
    check(at(p1) == ["attach", "erase", "result"], f"{p1}: {at(p1)}")
    for e in events:
        if e["event"] == "attach":
            check(set(e) == {"event", "port", "serial"}, f"attach {e}")
        if e["event"] == "result":
            check(e["status"] == DONE and e["message"] == "Programing Done" and e["bytes"] == len(image),
                  f"result {e}")
    serials = {e["serial"]: e["port"] for e in events if e["event"] == "attach"}
    check(serials == {100: p0, 200: p1, 101: p0}, f"attached {serials}")

    with open(record) as f:
        text = f.read()
    check(text.endswith("\n"), "the last record is cut short")
    records = json_lines(text)
    check(len(records) == 3, f"{len(records)} records")
    sha256 = subprocess.run(["sha256sum", image_path], capture_output=True, text=True).stdout.split()[0]
    fields = {"time", "host", "port", "serial", "version_before", "image", "sha256", "status", "message", "bytes",
              "seconds"}
    for r in records:
        check(set(r) == fields, f"record fields {sorted(r)}")
        check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", r["time"]), f"record time {r['time']}")
        check(r["host"] == os.uname().nodename, f"record host {r['host']}")
        check(r["image"] == image_path and r["sha256"] == sha256, f"record image {r}")
        check(r["status"] == DONE and r["message"] == "Programing Done" and r["bytes"] == len(image), f"record {r}")
        check(isinstance(r["version_before"], str) and isinstance(r["seconds"], (int, float)), f"record {r}")
    check({r["serial"]: r["port"] for r in records} == {100: p0, 200: p1, 101: p0}, f"records {records}")


def case_all():
    """--all on three boards at once, one of them refusing a block: the
    other two are done, the status is 74."""
    image_path, image = make_image("image", 30 * BLOCK, True)
    boards = [Gadget(f"board{k}", c, "--serial", str(10 + k), *(["--fail-nth", "7:no-flag"] if k == 1 else []))
              for k, c in enumerate(controllers()[:3])]
    status, out, err, seconds = flash("--json", "--all", "update", image_path)
    check(status == DEVICE_FAILED, f"--all: {status} {err}")
    results = {e["serial"]: e["status"] for e in json_lines(out) if e["event"] == "result"}
    check(results == {10: DONE, 11: DEVICE_FAILED, 12: DONE}, f"results {results}")
    for g in boards:
        check(g.stop() == 0, f"{g.name}'s status")
    expect_updated(boards[0], image)
    expect_updated(boards[2], image)
    programs = [f for f in boards[1].frames() if int(f["code"]) == CMD_PROGRAM]
    check(len(programs) < len(image) // BLOCK, f"the failing board got {len(programs)} blocks")
    print(f"--all on 3 boards: {seconds:.2f} s")


def case_unavailable():
    """Without FunctionFS, or without configfs: 69, a message that says
    what is missing, and nothing left behind."""
    def run_gadget():
        return subprocess.run([GADGET], capture_output=True, text=True, timeout=LIMIT)

    # Nor may the kernel load it again on the gadget's demand.
    blocked = "/etc/modprobe.d/mirel-no-functionfs.conf"
    with open(blocked, "w") as f:
        f.write("install usb_f_fs /bin/false\n")
    subprocess.run(["rmmod", "usb_f_fs"], check=True)
    done = run_gadget()
    os.remove(blocked)
    check(done.returncode == 69 and "FunctionFS" in done.stderr, f"without usb_f_fs: {done.returncode} "
          f"{done.stderr!r}")
    check(not os.listdir("/sys/kernel/config/usb_gadget"), "a gadget was left in configfs")
    subprocess.run(["umount", "/sys/kernel/config"], check=True)
    done = run_gadget()
    check(done.returncode == 69 and "configfs" in done.stderr, f"without configfs: {done.returncode} "
          f"{done.stderr!r}")
    subprocess.run(["mount", "-t", "configfs", "none", "/sys/kernel/config"], check=True)
    subprocess.run(["modprobe", "usb_f_fs"], check=True)
    expect_nothing_left("the gadget without the gadget API", None)
    # With both back, a gadget serves again.
    g = Gadget("board", controllers()[0])
    status, _, err, _ = flash("info")
    check(status == DONE, f"info: {status} {err}")
    check(g.stop() == 0, "the gadget's status")


class Host:
    """A bare libusb host of the one Mirel device attached, for requests
    mirel-flash never sends."""

    TIMEOUT_MS = 10000  # far above a stall's answer, so that waiting it out shows
    ERROR_PIPE = -9

    def __init__(self):
        self.lib = ctypes.CDLL("libusb-1.0.so.0")
        self.lib.libusb_init.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
        self.lib.libusb_open_device_with_vid_pid.restype = ctypes.c_void_p
        self.lib.libusb_open_device_with_vid_pid.argtypes = [ctypes.c_void_p, ctypes.c_uint16, ctypes.c_uint16]
        self.lib.libusb_claim_interface.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.lib.libusb_control_transfer.argtypes = [
            ctypes.c_void_p, ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint16, ctypes.c_char_p,
            ctypes.c_uint16, ctypes.c_uint]
        self.lib.libusb_close.argtypes = [ctypes.c_void_p]
        self.lib.libusb_exit.argtypes = [ctypes.c_void_p]
        self.context = ctypes.c_void_p()
        check(self.lib.libusb_init(ctypes.byref(self.context)) == 0, "libusb_init")
        self.handle = self.lib.libusb_open_device_with_vid_pid(self.context, 0x1781, 0x0B40)
        check(self.handle, "libusb cannot open the device")
        check(self.lib.libusb_claim_interface(self.handle, 0) == 0, "cannot claim interface 0")

    def control(self, request_type, request, length=0):
        """(result, seconds) of one control request."""
        data = ctypes.create_string_buffer(max(length, 1))
        start = time.monotonic()
        result = self.lib.libusb_control_transfer(self.handle, request_type, request, 0, 0, data, length,
                                                  self.TIMEOUT_MS)
        return result, time.monotonic() - start

    def close(self):
        self.lib.libusb_close(self.handle)
        self.lib.libusb_exit(self.context)


def expect_stalled(host, request_type, request, length=0, what=None):
    result, seconds = host.control(request_type, request, length)
    what = what or f"request 0x{request_type:02x}/{request}"
    check(result == Host.ERROR_PIPE, f"{what}: {result}, not a stall")
    # A stall ends the request at once; a request left unanswered waits out
    # the whole time-out.
    check(seconds < Host.TIMEOUT_MS / 2000, f"{what}: stalled only after {seconds:.2f} s")


def case_control():
    """Every control request the gadget does not answer is stalled, so the
    host fails at once instead of at its time-out: a refused open
    (--refuse-open), unknown vendor requests either way, a vendor request
    to the interface, a class request; an answered one still works. With
    --unplug-at-open the open is stalled and then the board leaves."""
    g = Gadget("board", controllers()[0], "--refuse-open")
    host = Host()
    try:
        refused = [(0x40, 1, 0), (0x40, 0x77, 0), (0xC0, 0x77, 8), (0xC1, 2, 2)]
        for request_type, request, length in refused:
            expect_stalled(host, request_type, request, length)
        expect_stalled(host, 0x21, 0x0A)  # a class request to the interface: never reaches the model
        result, _ = host.control(0xC0, 2, 2)
        check(result == 2, f"the platform request: {result}")
    finally:
        host.close()
    check(g.stop() == 0, "the gadget's status")
    vendor = [(int(e["type"], 0), int(e["request"]), e["stall"]) for e in read_log(g.log) if e["kind"] == "vendor"]
    expected = [(t, r, "yes") for t, r, _ in refused] + [(0xC0, 2, "no")]
    check(vendor == expected, f"the board saw {vendor}, not {expected}")

    g = Gadget("leaving", controllers()[0], "--unplug-at-open")
    host = Host()
    try:
        expect_stalled(host, 0x40, 1, what="the open of a board that leaves")
    finally:
        host.close()
    g.wait_line("unplugging")
    check(g.wait() == 0, "the leaving gadget's status")
    vendor = [(int(e["request"]), e["stall"]) for e in read_log(g.log) if e["kind"] == "vendor"]
    check(vendor == [(1, "yes")], f"the leaving board saw {vendor}")


def main():
    cases = {name[5:].replace("_", "-"): f for name, f in globals().items() if name.startswith("case_")}
    if len(sys.argv) != 2 or sys.argv[1] not in cases:
        print(f"usage: gadget_tests.py {'|'.join(cases)}", file=sys.stderr)
        return 64
    start = time.monotonic()
    try:
        cases[sys.argv[1]]()
    except (Failed, subprocess.TimeoutExpired) as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        for g in RUNNING:
            if g.proc.poll() is None:
                g.proc.terminate()
                g.proc.wait(LIMIT)
    print(f"{sys.argv[1]}: ok in {time.monotonic() - start:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
