#!/usr/bin/env python3
# mirel-flash.exe under Wine as a black box, with no device. Where the Linux
# build can say the same, both run on the same files from the same folder
# and must give the same status and the same bytes.
#
# Environment: MIREL_FLASH_EXE, MIREL_FLASH_LINUX, MIREL_MKIMAGE (Linux),
# MIREL_WINE; minisign, openssl and PostgreSQL's server programs
# (MIREL_PG_BINDIR) from this machine.
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_env  # noqa: E402

FLASH_EXE = os.environ["MIREL_FLASH_EXE"]
FLASH_LINUX = os.environ["MIREL_FLASH_LINUX"]
MKIMAGE = os.environ["MIREL_MKIMAGE"]
PG_BINDIR = os.environ.get("MIREL_PG_BINDIR", "/usr/lib/postgresql/15/bin")
TRUST_FOLDER = pathlib.PurePosixPath("ProgramData/Mirel Firmware Update")


def run_linux(args, cwd, env=None):
    e = dict(os.environ)
    if env:
        e.update(env)
    return subprocess.run([FLASH_LINUX] + [str(a) for a in args], cwd=cwd, env=e,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=wine_env.GENEROUS)


def minisign(*args):
    subprocess.run(["minisign"] + list(args), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=wine_env.GENEROUS)


class FlashUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = wine_env.WinePrefix("flash")
        cls.files = cls.wine.root / "files"
        cls.files.mkdir()
        f = cls.files
        mk = lambda *a: subprocess.run([MKIMAGE] + list(a), check=True, cwd=f, timeout=wine_env.GENEROUS)
        mk("--size", "65536", "plain.dfu")
        mk("--scramble", "--size", "4096", "scrambled.dfu")
        mk("--size", "40", "header-only.dfu")
        (f / "not-an-image.dfu").write_bytes(b"\x00" * 100)
        shutil.copy(f / "plain.dfu", f / "Prüfbild-ü.dfu")
        minisign("-G", "-W", "-f", "-p", str(f / "vendor.pub"), "-s", str(f / "vendor.key"))
        minisign("-G", "-W", "-f", "-p", str(f / "other.pub"), "-s", str(f / "other.key"))
        shutil.copy(f / "plain.dfu", f / "signed.dfu")
        minisign("-S", "-s", str(f / "vendor.key"), "-m", str(f / "signed.dfu"))
        shutil.copy(f / "signed.dfu", f / "tampered.dfu")
        shutil.copy(f / "signed.dfu.minisig", f / "tampered.dfu.minisig")
        body = bytearray((f / "tampered.dfu").read_bytes())
        body[-1] ^= 0x01
        (f / "tampered.dfu").write_bytes(bytes(body))

        # Each build names its own trust folder; all else is the same bytes.
        folder = lambda out: json.loads(out.stdout.splitlines()[-1])["trust_folder"]["path"]
        cls.win_folder = folder(cls.wine.run([FLASH_EXE, "--json", "inspect", "plain.dfu"], cwd=f))
        cls.lin_folder = folder(run_linux(["--json", "inspect", "plain.dfu"], cwd=f))

    @classmethod
    def tearDownClass(cls):
        cls.wine.close()

    def as_linux(self, out):
        """The Windows program's output with its trust folder named as the
        Linux build names its own, in text and in JSON."""
        for win, lin in ((self.win_folder, self.lin_folder), (json.dumps(self.win_folder)[1:-1],
                                                              json.dumps(self.lin_folder)[1:-1])):
            out = out.replace(win.encode(), lin.encode())
        return out

    def both(self, args):
        win = self.wine.run([FLASH_EXE] + args, cwd=self.files)
        lin = run_linux(args, cwd=self.files)
        return win, lin

    def assertSame(self, win, lin):
        self.assertEqual((win.returncode, self.as_linux(win.stdout), self.as_linux(win.stderr)),
                         (lin.returncode, lin.stdout, lin.stderr))
        self.assertNotIn(b"\r", win.stdout + win.stderr, "output is the same bytes as on Linux, LF")

    def test_inspect_gives_what_linux_gives(self):
        sha = subprocess.run(["sha256sum", str(self.files / "plain.dfu")], check=True, stdout=subprocess.PIPE,
                             timeout=wine_env.GENEROUS).stdout.split()[0].decode()
        cases = [
            ("plain", ["inspect", "plain.dfu"], 0),
            ("scrambled", ["inspect", "scrambled.dfu"], 0),
            ("header only", ["inspect", "header-only.dfu"], None),
            ("not an image", ["inspect", "not-an-image.dfu"], 65),
            ("missing", ["inspect", "missing.dfu"], 66),
            ("non-ASCII name", ["inspect", "Prüfbild-ü.dfu"], 0),
            ("as JSON", ["--json", "inspect", "scrambled.dfu"], 0),
            ("signed, key trusted", ["--trusted-key", "vendor.pub", "inspect", "signed.dfu"], 0),
            ("signed, other key", ["--trusted-key", "other.pub", "inspect", "signed.dfu"], 65),
            ("tampered", ["--trusted-key", "vendor.pub", "inspect", "tampered.dfu"], 65),
            ("unsigned, signature required", ["--trusted-key", "vendor.pub", "--require-signature",
                                              "inspect", "plain.dfu"], 65),
            ("digest matches", ["--sha256", sha, "inspect", "plain.dfu"], 0),
            ("digest differs", ["--sha256", "0" * 64, "inspect", "plain.dfu"], 65),
            ("bad option", ["--no-such-option", "inspect", "plain.dfu"], 64),
        ]
        for name, args, status in cases:
            with self.subTest(name):
                win, lin = self.both(args)
                self.assertSame(win, lin)
                if status is not None:
                    self.assertEqual(win.returncode, status, win.stderr)
        # The non-ASCII name came through the command line and the file
        # calls whole: it is named in the output.
        win = self.wine.run([FLASH_EXE, "--json", "inspect", "Prüfbild-ü.dfu"], cwd=self.files)
        self.assertIn("Prüfbild-ü.dfu".encode(), win.stdout)

    def test_version_is_linux_version(self):
        win, lin = self.both(["--version"])
        self.assertSame(win, lin)
        self.assertEqual(win.returncode, 0)

    def test_help_names_the_windows_trust_folder(self):
        win, lin = self.both(["--help"])
        self.assertEqual(win.returncode, 0)
        self.assertEqual(lin.returncode, 0)
        self.assertNotIn(b"\r", win.stdout)
        self.assertIn(b"ProgramData", win.stdout)
        # inspect names the same folder, as the system knows it.
        self.assertEqual(self.win_folder, r"C:\ProgramData\Mirel Firmware Update")
        # The rest of the help is the same text.
        first = lambda out: out.splitlines()[0]
        self.assertEqual(first(win.stdout), first(lin.stdout))

    def test_trust_folder_refusals(self):
        folder = self.wine.drive_c() / TRUST_FOLDER
        keys = folder / "trusted-keys"
        keys.mkdir(parents=True, exist_ok=True)
        try:
            shutil.copy(self.files / "vendor.pub", keys / "vendor.pub")
            # A key in the folder is trusted: signed passes, tampered and
            # another key's signature are refused, as with --trusted-key.
            for name, status in [("signed.dfu", 0), ("tampered.dfu", 65)]:
                with self.subTest(name):
                    win = self.wine.run([FLASH_EXE, "inspect", name], cwd=self.files)
                    lin = run_linux(["--trusted-key", "vendor.pub", "inspect", name], cwd=self.files)
                    self.assertEqual(win.returncode, status, win.stderr)
                    self.assertEqual(win.returncode, lin.returncode)
            # The policy refuses what is not signed.
            (folder / "policy").write_text("require-signature=true\n")
            win = self.wine.run([FLASH_EXE, "inspect", "plain.dfu"], cwd=self.files)
            lin = run_linux(["--trusted-key", "vendor.pub", "--require-signature", "inspect", "plain.dfu"],
                            cwd=self.files)
            self.assertEqual(win.returncode, 65, win.stderr)
            self.assertEqual(win.returncode, lin.returncode)
            (folder / "policy").unlink()
            # A *.pub that is not a key trusts nothing, and is named.
            (keys / "broken.pub").write_text("not a key\n")
            win = self.wine.run([FLASH_EXE, "inspect", "signed.dfu"], cwd=self.files)
            self.assertIn(b"broken.pub", win.stderr)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_no_device(self):
        for args in (["list"], ["info"], ["update", "plain.dfu"]):
            with self.subTest(" ".join(args)):
                win = self.wine.run([FLASH_EXE] + args, cwd=self.files)
                self.assertEqual(win.returncode, 69, win.stderr)
                self.assertIn(b"Unable to find device (no USB device 1781:0b40 is attached)", win.stderr)
                self.assertNotIn(b"\r", win.stdout + win.stderr)

    def test_ctrl_c_while_waiting_is_130(self):
        out = self.wine.root / "wait.out"
        with open(out, "wb") as o, open(self.wine.root / "wait.err", "wb") as e:
            run = self.wine.start([FLASH_EXE, "--json", "--wait=3600", "update", "plain.dfu"],
                                  cwd=self.files, stdout=o, stderr=e)
        try:
            # The image is read before the device is waited for: its event
            # says the program is past its start.
            self.assertTrue(wine_env.wait_until(lambda: b'"image"' in out.read_bytes() or run.poll() is not None),
                            "never got to the wait")
            self.assertIsNone(run.poll(), (self.wine.root / "wait.err").read_bytes())
            run.send_signal(signal.SIGINT)
            self.assertEqual(run.wait(timeout=wine_env.GENEROUS), 130,
                             (self.wine.root / "wait.err").read_bytes())
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()

    def test_server_pool_module_only_from_the_programs_folder(self):
        # The program alone in one folder, started from another that holds
        # the module and libpq: it must not load them from there (nor from
        # the PATH), and says which file it could not load.
        alone = self.wine.root / "alone"
        elsewhere = self.wine.root / "elsewhere"
        alone.mkdir()
        elsewhere.mkdir()
        shutil.copy(FLASH_EXE, alone)
        built = pathlib.Path(FLASH_EXE).parent
        for dll in ("mirel-flash-postgresql.dll", "libpq.dll"):
            shutil.copy(built / dll, elsewhere)
        uri = "postgresql://station@127.0.0.1:1/serials?sslmode=disable"
        refused = self.wine.run([alone / pathlib.Path(FLASH_EXE).name, "pool", "show", uri], cwd=elsewhere)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn(b"cannot be loaded", refused.stderr)
        self.assertIn(b"alone\\mirel-flash-postgresql.dll", refused.stderr)
        # Beside the program, the same module loads and reaches for the server.
        for dll in ("mirel-flash-postgresql.dll", "libpq.dll"):
            shutil.copy(built / dll, alone)
        reached = self.wine.run([alone / pathlib.Path(FLASH_EXE).name, "pool", "show", uri], cwd=elsewhere)
        self.assertEqual(reached.returncode, refused.returncode, reached.stderr)
        self.assertIn(b"cannot be reached", reached.stderr)
        self.assertNotIn(b"cannot be loaded", reached.stderr)

    def test_sqlite_pool(self):
        pools = self.wine.root / "pools"
        pools.mkdir()
        steps = [
            (["pool", "create", "line.db", "100-109"], 0),
            (["pool", "create", "line.db", "100-109"], None),
            (["pool", "show", "line.db"], 0),
            (["--json", "pool", "show", "line.db"], 0),
            (["pool", "free", "line.db", "100"], None),
            (["pool", "show", "missing.db"], None),
        ]
        win_dir, lin_dir = pools / "win", pools / "lin"
        win_dir.mkdir()
        lin_dir.mkdir()
        for args, status in steps:
            with self.subTest(" ".join(args)):
                win = self.wine.run([FLASH_EXE] + args, cwd=win_dir)
                lin = run_linux(args, cwd=lin_dir)
                self.assertSame(win, lin)
                if status is not None:
                    self.assertEqual(win.returncode, status, win.stderr)
        # The file the Windows build made is the same pool to the Linux one.
        lin = run_linux(["--json", "pool", "show", str(win_dir / "line.db")], cwd=lin_dir)
        self.assertEqual(lin.returncode, 0, lin.stderr)
        self.assertEqual(json.loads(lin.stdout.splitlines()[-1]).get("free"), 10)


class PostgresUnderWine(unittest.TestCase):
    """The pool on this machine's PostgreSQL server over 127.0.0.1, with
    TLS checked against a certificate the test makes (verify-full)."""

    USER, PASSWORD, DB = "station", "s3cret-pw", "serials"

    @classmethod
    def setUpClass(cls):
        cls.wine = wine_env.WinePrefix("postgres")
        root = cls.wine.root
        cls.tls = root / "tls"
        cls.tls.mkdir()
        for name in ("server", "stranger"):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                            "-keyout", str(cls.tls / f"{name}.key"), "-out", str(cls.tls / f"{name}.crt")],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=wine_env.GENEROUS)
        cls.data = root / "pgdata"
        cls.sockets = root / "sockets"
        cls.sockets.mkdir()
        (root / "pwfile").write_text(cls.PASSWORD + "\n")
        as_server = []
        if os.geteuid() == 0:
            # The server's programs refuse root.
            as_server = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]
            os.chmod(root, 0o755)
            cls.data.mkdir(mode=0o700)
            for p in (cls.data, cls.tls, cls.sockets, root / "pwfile", cls.tls / "server.key",
                      cls.tls / "server.crt"):
                shutil.chown(p, "nobody", "nogroup")
        cls.as_server = as_server
        subprocess.run(as_server + [f"{PG_BINDIR}/initdb", "-D", str(cls.data), "-U", cls.USER,
                                    "--auth=scram-sha-256", f"--pwfile={root / 'pwfile'}"],
                       check=True, stdout=subprocess.DEVNULL, timeout=wine_env.GENEROUS)
        (cls.data / "pg_hba.conf").write_text(
            f"local all all scram-sha-256\nhostssl all all 127.0.0.1/32 scram-sha-256\nhost all all 127.0.0.1/32 reject\n")
        with socket_port() as port:
            cls.port = port
        cls.log = cls.sockets / "server.log"
        # pg_ctl returns once the server takes connections.
        options = (f"-k {cls.sockets} -p {cls.port} -c listen_addresses=127.0.0.1 -c ssl=on "
                   f"-c ssl_cert_file={cls.tls / 'server.crt'} -c ssl_key_file={cls.tls / 'server.key'}")
        subprocess.run(as_server + [f"{PG_BINDIR}/pg_ctl", "-D", str(cls.data), "-o", options, "-l", str(cls.log),
                                    "-w", "-t", str(wine_env.GENEROUS), "start"],
                       check=True, stdout=subprocess.DEVNULL, timeout=wine_env.GENEROUS + 10)
        env = dict(os.environ, PGPASSWORD=cls.PASSWORD)
        subprocess.run([f"{PG_BINDIR}/psql", "-h", str(cls.sockets), "-p", str(cls.port), "-U", cls.USER, "-d", "postgres",
                        "-c", f"CREATE DATABASE {cls.DB}"], check=True, env=env, stdout=subprocess.DEVNULL,
                       timeout=wine_env.GENEROUS)
        cls.pgpass = root / "pgpass"
        cls.pgpass.write_text(f"127.0.0.1:{cls.port}:*:{cls.USER}:{cls.PASSWORD}\n")
        os.chmod(cls.pgpass, 0o600)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(cls.as_server + [f"{PG_BINDIR}/pg_ctl", "-D", str(cls.data), "-m", "fast", "-w", "stop"],
                       stdout=subprocess.DEVNULL, timeout=wine_env.GENEROUS)
        cls.wine.close()

    def uri(self, root_cert, mode="verify-full"):
        # The Windows program reads the certificate through Wine's Z: drive.
        cert = "Z:" + str(self.tls / root_cert).replace("/", "\\")
        return (f"postgresql://{self.USER}@127.0.0.1:{self.port}/{self.DB}"
                f"?sslmode={mode}&sslrootcert={cert}")

    def flash(self, args):
        pgpass = "Z:" + str(self.pgpass).replace("/", "\\")
        return self.wine.run([FLASH_EXE] + args, env={"PGPASSFILE": pgpass})

    def test_create_show_free_over_tls(self):
        uri = self.uri("server.crt")
        create = self.flash(["pool", "create", uri, "500-504"])
        self.assertEqual(create.returncode, 0, create.stderr)
        show = self.flash(["--json", "pool", "show", uri])
        self.assertEqual(show.returncode, 0, show.stderr)
        self.assertEqual(json.loads(show.stdout.splitlines()[-1]).get("free"), 5, show.stdout)
        self.assertNotIn(b"\r", show.stdout)
        free = self.flash(["pool", "free", uri, "500"])
        self.assertNotEqual(free.returncode, 0, "a free number is not given back again")
        self.assertIn(b"500", free.stderr)
        # Plain connections are refused by the server's rules (see below):
        # all of this went over TLS.

    def test_certificate_of_another_signer_is_refused(self):
        refused = self.flash(["pool", "show", self.uri("stranger.crt")])
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn(b"cannot be reached", refused.stderr)
        self.assertIn(b"certificate", refused.stderr)
        # And without TLS the server turns the station away.
        plain = self.flash(["pool", "show", self.uri("server.crt", mode="disable")])
        self.assertNotEqual(plain.returncode, 0)
        self.assertIn(b"cannot be reached", plain.stderr)


class socket_port:
    """A TCP port on 127.0.0.1 that was free a moment ago."""

    def __enter__(self):
        import socket
        self.s = socket.socket()
        self.s.bind(("127.0.0.1", 0))
        return self.s.getsockname()[1]

    def __exit__(self, *exc):
        self.s.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
