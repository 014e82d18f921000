#!/usr/bin/env python3
# The installer in a fresh Wine prefix: installed silently, the programs run
# from where it put them and found on the PATH, then removed silently,
# leaving only what the owner put in the trust folder.
#
# Environment: MIREL_INSTALLER, MIREL_VERSION, MIREL_WINE.
import os
import pathlib
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_env  # noqa: E402

INSTALLER = os.environ["MIREL_INSTALLER"]
VERSION = os.environ["MIREL_VERSION"]
NAME = "Mirel Firmware Update"
ENVIRONMENT_KEY = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
WINDOWS_FOLDER = r"C:\Program Files" + "\\" + NAME
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\MirelFirmwareUpdate"


def tree(root):
    return {str(p.relative_to(root)) for p in root.rglob("*")}


class InstallerUnderWine(unittest.TestCase):
    def setUp(self):
        self.wine = wine_env.WinePrefix("installer", wine=wine_env.BARE_WINE)
        self.addCleanup(self.wine.close)
        self.c = self.wine.drive_c()

    def reg_query(self, key, value):
        out = self.wine.run(["reg", "query", key, "/v", value])
        return out.returncode, out.stdout.decode("utf-8", "replace")

    def test_install_run_remove(self):
        before = tree(self.c)
        _, path_before = self.reg_query(ENVIRONMENT_KEY, "Path")

        install = self.wine.run([INSTALLER, "/S"])
        self.assertEqual(install.returncode, 0, install.stderr)
        folder = self.c / "Program Files" / NAME
        for name in ("mirel-flash.exe", "mirel-update.exe", "LICENSE.txt", "uninstall.exe",
                     "libusb-1.0.dll", "libpq.dll", "mirel-flash-postgresql.dll"):
            self.assertTrue((folder / name).is_file(), name)
        start_menu = self.c / "ProgramData/Microsoft/Windows/Start Menu/Programs" / f"{NAME}.lnk"
        self.assertTrue(start_menu.is_file(), sorted(tree(self.c) - before))
        self.assertTrue((self.c / "ProgramData" / NAME / "trusted-keys").is_dir())
        _, path_after = self.reg_query(ENVIRONMENT_KEY, "Path")
        self.assertIn(WINDOWS_FOLDER, path_after)
        status, entry = self.reg_query(UNINSTALL_KEY, "DisplayVersion")
        self.assertEqual(status, 0)
        self.assertIn(VERSION, entry)

        # Run from where it was installed, and by name through the PATH
        # the installer set (cmd reads it from the registry at its start).
        version = self.wine.run([WINDOWS_FOLDER + r"\mirel-flash.exe", "--version"])
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertIn(VERSION.encode(), version.stdout)
        by_name = self.wine.run(["cmd", "/c", "mirel-flash --version"])
        self.assertEqual(by_name.returncode, 0, by_name.stderr)
        self.assertEqual(by_name.stdout.replace(b"\r", b""), version.stdout)
        listed = self.wine.run([WINDOWS_FOLDER + r"\mirel-flash.exe", "list"])
        self.assertEqual(listed.returncode, 69, listed.stderr)
        # The installed program loads its PostgreSQL module and libpq from
        # its folder: a server that is not there is reported as such, not a
        # client that cannot be loaded.
        pool = self.wine.run([WINDOWS_FOLDER + r"\mirel-flash.exe", "pool", "show",
                              "postgresql://station@127.0.0.1:1/serials?sslmode=disable&connect_timeout=60"])
        self.assertNotEqual(pool.returncode, 0)
        self.assertIn(b"cannot be reached", pool.stderr)
        self.assertNotIn(b"cannot be loaded", pool.stderr)

        # The owner's key and a record stay; everything else goes.
        key = self.c / "ProgramData" / NAME / "trusted-keys" / "vendor.pub"
        key.write_text("untrusted comment: a key the owner put here\n")
        remove = self.wine.run([WINDOWS_FOLDER + r"\uninstall.exe", "/S"])
        self.assertEqual(remove.returncode, 0, remove.stderr)
        # The uninstaller goes on in a copy of itself after the one started
        # has ended, and gives no sign when done: its last step removes its
        # entry, which is looked at until it is gone.
        self.assertTrue(wine_env.wait_until(lambda: self.reg_query(UNINSTALL_KEY, "DisplayVersion")[0] != 0),
                        "the uninstaller never removed its entry")
        self.assertTrue(key.is_file())
        left = tree(self.c) - before
        kept = {str(pathlib.PurePosixPath("ProgramData") / NAME / p)
                for p in ("", "trusted-keys", "trusted-keys/vendor.pub")}
        kept = {k.rstrip("/") for k in kept}
        # Wine's own bookkeeping of the programs it ran is not ours.
        ours = {p for p in left if NAME in p or "mirel" in p.lower()}
        self.assertEqual(ours, kept)
        self.assertFalse(folder.exists())
        self.assertFalse(start_menu.exists())
        _, path_removed = self.reg_query(ENVIRONMENT_KEY, "Path")
        self.assertEqual(path_removed, path_before)
        status, _ = self.reg_query(UNINSTALL_KEY, "DisplayVersion")
        self.assertNotEqual(status, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
