#!/usr/bin/env python3
# mirel-update.exe under Wine on a private Xvfb, with no device: it starts,
# Info says "Unable to find device", Exit ends it with 255. A screenshot of
# the screen with the message is kept in MIREL_SCREENSHOT.
#
# Environment: MIREL_UPDATE_EXE, MIREL_WINDOW_TOOL (tests/windows/window_tool),
# MIREL_SCREENSHOT, MIREL_WINE.
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_env  # noqa: E402

UPDATE_EXE = os.environ["MIREL_UPDATE_EXE"]
WINDOW_TOOL = os.environ["MIREL_WINDOW_TOOL"]
SCREENSHOT = os.environ["MIREL_SCREENSHOT"]


class Xvfb:
    def __init__(self):
        read, write = os.pipe()
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                                        "-nolisten", "tcp"], pass_fds=(write,),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        # The server writes its display number once it takes clients.
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def close(self):
        self.server.terminate()
        self.server.wait(timeout=wine_env.GENEROUS)


class DialogUnderWine(unittest.TestCase):
    def setUp(self):
        self.x = Xvfb()
        self.addCleanup(self.x.close)
        self.wine = wine_env.WinePrefix("dialog", display=self.x.display)
        self.addCleanup(self.wine.close)

    def texts(self):
        out = self.wine.run([WINDOW_TOOL, "texts"])
        return out.stdout.decode("utf-8", "replace")

    def click(self, label):
        out = self.wine.run([WINDOW_TOOL, "click", label])
        return out.returncode == 0

    def test_info_without_device_then_exit_is_255(self):
        # Its error output goes to a file: a pipe could be held open by what
        # Wine starts beside it (wine_env.WinePrefix.run).
        errors = open(self.wine.root / "update.err", "w+b")
        self.addCleanup(errors.close)
        app = self.wine.start([UPDATE_EXE], stdout=subprocess.DEVNULL, stderr=errors)
        self.addCleanup(lambda: app.poll() is None and (app.kill(), app.wait()))
        # Each look starts a program under Wine: the window gives no event
        # this side can block on.
        self.assertTrue(wine_env.wait_until(lambda: "\tInfo" in self.texts() or app.poll() is not None),
                        "the dialog never showed its Info button")
        self.assertIsNone(app.poll(), "the dialog ended at start")
        texts = self.texts()
        for label in ("Update", "Info", "Exit"):
            self.assertIn("\t" + label, texts)

        self.assertTrue(self.click("Info"))
        self.assertTrue(wine_env.wait_until(lambda: "Unable to find device" in self.texts()),
                        "Info never said the device is missing:\n" + self.texts())
        subprocess.run(["import", "-display", self.x.display, "-window", "root", SCREENSHOT], check=True,
                       timeout=wine_env.GENEROUS)

        # The message closes with its OK; then Exit ends the program.
        self.assertTrue(self.click("OK"))
        self.assertTrue(wine_env.wait_until(lambda: "Unable to find device" not in self.texts()))
        self.assertTrue(self.click("Exit"))
        status = app.wait(timeout=wine_env.GENEROUS)
        errors.seek(0)
        self.assertEqual(status, 255, errors.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
