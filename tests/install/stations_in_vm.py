#!/usr/bin/env python3
"""Station instances under a real systemd, in the test VM (run-vm --systemd):
the packages installed with dpkg, one instance programming a board on the
USB gadget and a second one waiting; reinstalling the same version (an
upgrade, for the maintainer scripts) leaves both running, the same
processes; removing the packages stops both, each as systemctl stop does
(SIGTERM, status 130), and keeps the record.

Takes MIREL_DEBS (the three packages) and MIREL_BUILD (for mirel-mkimage)."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

DEBS = os.environ["MIREL_DEBS"].split()
MKIMAGE = os.path.join(os.environ["MIREL_BUILD"], "tools", "mirel-mkimage")
LIMIT = 120  # seconds for one step on an emulated CPU in a busy host
DPKG_LIMIT = 400  # dpkg and its triggers start dozens of processes
BASE = 0x4000
INTERRUPTED = 130
LINES = ["line1", "line2"]
PACKAGES = ["mirel-update", "mirel-emulator", "mirel-flash"]
PROCESS_EXIT = "98e322203f7a4ed290d09fe03c09fe15"  # systemd's message: a unit's process ended


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def must(*command, limit=LIMIT):
    done = subprocess.run(command, capture_output=True, text=True, timeout=limit)
    check(done.returncode == 0, f"{' '.join(command)}: status {done.returncode}: {done.stdout}{done.stderr}")
    return done.stdout


def dpkg(*args):
    start = time.monotonic()
    # Unsafe I/O: no fsync for a root that ends with the VM.
    must("dpkg", "--force-unsafe-io", *args, limit=DPKG_LIMIT)
    return time.monotonic() - start


def unit(line):
    return f"mirel-station@{line}.service"


def show(line, name):
    return must("systemctl", "show", "--property", name, "--value", unit(line)).strip()


def wait_until(what, ready):
    # systemd and the record give no event to block on here, so a bounded
    # poll stands in.
    deadline = time.monotonic() + LIMIT
    while not ready():
        check(time.monotonic() < deadline, f"timed out after {LIMIT} s waiting for {what}")
        time.sleep(0.1)


def exit_of(line):
    """How the instance's main process last ended, as systemd logged it:
    (EXIT_CODE, EXIT_STATUS). systemd logs a successful end at its debug
    level only, and may forget a stopped unit at once, so the journal is
    where that stays."""
    entries = must("journalctl", "--output", "json", "--no-pager", f"MESSAGE_ID={PROCESS_EXIT}",
                   f"UNIT={unit(line)}").splitlines()
    check(entries, f"{unit(line)}: systemd logged no end of its process")
    last = json.loads(entries[-1])
    return last.get("EXIT_CODE"), last.get("EXIT_STATUS")


def running(line, replaced=False):
    """The instance's main process, which must be the installed mirel-flash
    (replaced: by an upgrade since it started, so that it runs the file
    that was there)."""
    check(show(line, "ActiveState") == "active", f"{unit(line)} is {show(line, 'ActiveState')}")
    pid = int(show(line, "MainPID"))
    program = "/usr/bin/mirel-flash" + (" (deleted)" if replaced else "")
    exe = os.readlink(f"/proc/{pid}/exe") if pid > 0 else None
    check(exe == program, f"{unit(line)}: main process {pid} runs {exe}, not {program}")
    return pid


def results(line):
    try:
        with open(f"/var/log/mirel-station/{line}.jsonl") as f:
            return [json.loads(text) for text in f.read().splitlines()]
    except FileNotFoundError:
        return []


def stage_images():
    """The images where the instances look for them, in the layout that
    systemd keeps for DynamicUser= (a private folder and a link to it), as
    after a first start: a folder left on the host's root would have to be
    moved there, which its overlay here cannot do (EXDEV). What this VM
    removes stays on the host."""
    for top in ("/var/lib", "/var/log"):
        for path in (f"{top}/mirel-station", f"{top}/private/mirel-station"):
            if os.path.islink(path) or os.path.isfile(path):
                os.remove(path)
            elif os.path.isdir(path):
                shutil.rmtree(path)
    os.makedirs("/var/lib/private", mode=0o700, exist_ok=True)
    os.makedirs("/var/lib/private/mirel-station")
    os.symlink("private/mirel-station", "/var/lib/mirel-station")
    for line in LINES:
        subprocess.run([MKIMAGE, "--size", "4000", "--base", str(BASE), f"/var/lib/mirel-station/{line}.dfu"],
                       check=True)


def start_stations():
    stage_images()
    # The first alone, so that the board is its own.
    must("systemctl", "start", unit(LINES[0]))
    running(LINES[0])
    board = subprocess.Popen(["/usr/bin/mirel-gadget", "--udc", sorted(os.listdir("/sys/class/udc"))[0],
                              "--log", "board.log"], stdout=subprocess.DEVNULL, stderr=open("board.err", "w"))
    try:
        wait_until("the first station's record of the board", lambda: results(LINES[0]))
    finally:
        board.send_signal(signal.SIGTERM)
        board.wait(timeout=LIMIT)
    record = results(LINES[0])
    check([r.get("status") for r in record] == [0], f"the station's record: {record}")
    must("systemctl", "start", unit(LINES[1]))
    return {line: running(line) for line in LINES}, record


def main():
    # This VM is a system of its own, not the container image whose root it
    # borrows: that image's policy-rc.d forbids every service action.
    if os.path.exists("/usr/sbin/policy-rc.d"):
        os.remove("/usr/sbin/policy-rc.d")
    # The manual pages' index is not what this shows, and rebuilding it
    # takes minutes on an emulated CPU.
    if os.path.exists("/var/lib/man-db/auto-update"):
        os.remove("/var/lib/man-db/auto-update")
    seconds = dpkg("-i", *DEBS)
    print(f"installed in {seconds:.1f} s")
    pids, record = start_stations()
    print(f"running: {pids}; the board programmed: {record}")

    seconds = dpkg("-i", *DEBS)
    after = {line: running(line, replaced=True) for line in LINES}
    check(after == pids, f"reinstalling restarted the stations: {pids} became {after}")
    print(f"reinstalled in {seconds:.1f} s: both stations still running, the same processes")

    must("systemctl", "log-level", "debug")
    seconds = dpkg("-r", *PACKAGES)
    for line in LINES:
        state = show(line, "ActiveState")
        check(state == "inactive", f"{unit(line)} is {state} after the packages were removed")
        ended = exit_of(line)
        check(ended == ("exited", str(INTERRUPTED)), f"{unit(line)} ended {ended}, not as stopped")
        check(not os.path.exists(f"/proc/{pids[line]}"), f"{unit(line)}: process {pids[line]} still there")
    check(results(LINES[0]) == record, f"the record after removing: {results(LINES[0])}")
    print(f"removed in {seconds:.1f} s: both stations stopped (status 130), the record kept")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (Failed, subprocess.TimeoutExpired, subprocess.CalledProcessError) as e:
        print(f"FAILED: {e}", file=sys.stderr)
        subprocess.run(["journalctl", "--no-pager", "-n", "60", "--unit", "mirel-station@*"], timeout=LIMIT)
        sys.exit(1)
