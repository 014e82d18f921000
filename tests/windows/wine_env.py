# What the tests under Wine share: a Wine prefix of their own, running a
# Windows program in it, and the waits they need.
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

# scripts/windows/wine-run: Wine with the DLLs of the build's libraries.
WINE = os.environ["MIREL_WINE"]
# Wine alone: what an installed program finds is only what was installed.
BARE_WINE = "/usr/lib/wine/wine64"
WINESERVER = os.environ.get("MIREL_WINESERVER", shutil.which("wineserver") or "wineserver")
# A new prefix takes seconds on an idle machine and much longer on a busy
# one; so does a program's start under Wine.
GENEROUS = 600


class WinePrefix:
    """A fresh Wine prefix in a folder of its own, removed with it."""

    def __init__(self, name, wine=WINE, display=None):
        self.wine = wine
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
        # The desktop process that the prefix's start brings up stays with
        # the server below: it must have the display that the windows are to
        # be shown on, or none for console programs.
        self.env.pop("DISPLAY", None)
        if display:
            self.env["DISPLAY"] = display
        # A server that stays until close(), started here with nothing of
        # ours open: a server or service that a program's start brought up
        # would hold that program's output pipes open after it ended.
        self.prefix.mkdir()
        subprocess.run([WINESERVER, "-p"], env=self.env, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=GENEROUS)
        subprocess.run([self.wine, "wineboot", "--init"], env=self.env, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=GENEROUS)

    def drive_c(self):
        return self.prefix / "drive_c"

    def run(self, args, cwd=None, env=None, timeout=GENEROUS, stdin=subprocess.DEVNULL):
        """Runs a program to its end; its output is collected in files, not
        pipes: a process that Wine starts on the way (the desktop's
        explorer.exe, the first time a window is made) inherits the
        program's handles and outlives it, and would hold a pipe open."""
        e = dict(self.env)
        if env:
            e.update(env)
        args = [self.wine] + [str(a) for a in args]
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            process = subprocess.Popen(args, cwd=cwd, env=e, stdin=stdin, stdout=out, stderr=err)
            try:
                status = process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                raise
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(args, status, out.read(), err.read())

    def start(self, args, cwd=None, env=None, stdout=None, stderr=None):
        e = dict(self.env)
        if env:
            e.update(env)
        return subprocess.Popen([self.wine] + [str(a) for a in args], cwd=cwd, env=e,
                                stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)

    def close(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, stderr=subprocess.DEVNULL, timeout=GENEROUS)
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=GENEROUS)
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
