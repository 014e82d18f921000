# What the tests under Wine share: a Wine prefix of their own, running a
# Windows program in it, and the waits they need.
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

WINE = os.environ.get("MIREL_WINE", "/usr/lib/wine/wine64")
WINESERVER = os.environ.get("MIREL_WINESERVER", shutil.which("wineserver") or "wineserver")
# A new prefix takes seconds on an idle machine and much longer on a busy
# one; so does a program's start under Wine.
GENEROUS = 600


class WinePrefix:
    """A fresh Wine prefix in a folder of its own, removed with it."""

    def __init__(self, name):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix=f"mirel-{name}-"))
        self.prefix = self.root / "prefix"
        self.env = dict(os.environ)
        self.env.update(
            WINEPREFIX=str(self.prefix),
            WINEDEBUG="-all",
            # No Mono or Gecko to offer: nothing here needs them.
            WINEDLLOVERRIDES="mscoree,mshtml=",
            WINEARCH="win64",
        )
        self.env.pop("DISPLAY", None)
        subprocess.run([WINE, "wineboot", "--init"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=GENEROUS)
        self.wait_server()

    def drive_c(self):
        return self.prefix / "drive_c"

    def run(self, args, cwd=None, env=None, timeout=GENEROUS, stdin=subprocess.DEVNULL):
        e = dict(self.env)
        if env:
            e.update(env)
        return subprocess.run([WINE] + [str(a) for a in args], cwd=cwd, env=e, stdin=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)

    def start(self, args, cwd=None, env=None, stdout=None, stderr=None):
        e = dict(self.env)
        if env:
            e.update(env)
        return subprocess.Popen([WINE] + [str(a) for a in args], cwd=cwd, env=e,
                                stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)

    def wait_server(self):
        # Until every process of the prefix has ended and its server is gone.
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=GENEROUS)

    def close(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, stderr=subprocess.DEVNULL, timeout=GENEROUS)
        self.wait_server()
        shutil.rmtree(self.root, ignore_errors=True)


def wait_until(check, timeout=GENEROUS):
    """Polls check() until it holds: what is awaited (a line in a file, a
    window) gives no event to block on. False when it never held."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.05)
    return check()
