"""Installs the built program with cmake --install, builds the Debian package
with cpack and checks what they put where; as root, installs the package with
apt-get and removes it again."""

import glob
import os
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ["TOVRIK_BIN"]
BUILD = os.environ["TOVRIK_BINARY_DIR"]


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kw)


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tovrik-install-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        r = run("cmake", "--install", BUILD, "--prefix", cls.prefix)
        if r.returncode != 0:
            raise AssertionError(r.stdout + r.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_files_land_under_the_prefix(self):
        for rel in ("bin/tovrik-mcp", "share/doc/tovrik-mcp/README.md",
                    "share/man/man1/tovrik-mcp.1", "lib/systemd/user/tovrik-mcp-bridge.service"):
            with self.subTest(rel):
                self.assertTrue(os.path.isfile(os.path.join(self.prefix, rel)))
        r = run(os.path.join(self.prefix, "bin/tovrik-mcp"), "--version")
        self.assertEqual((r.returncode, r.stdout), (0, "tovrik-mcp 0.3.0\n"))

    def test_unit_runs_the_installed_bridge_and_verifies(self):
        unit = os.path.join(self.prefix, "lib/systemd/user/tovrik-mcp-bridge.service")
        with open(unit) as f:
            text = f.read()
        self.assertIn("ExecStart=%s/bin/tovrik-mcp bridge\n" % self.prefix, text)
        self.assertIn("Restart=on-failure\n", text)
        self.assertNotIn("--ws", text)
        # verify also checks that the unit's man page can be found.
        env = dict(os.environ, MANPATH=os.path.join(self.prefix, "share/man") + ":")
        r = run("systemd-analyze", "verify", unit, env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stderr.strip(), "")

    def test_man_page_has_no_warnings(self):
        page = os.path.join(self.prefix, "share/man/man1/tovrik-mcp.1")
        r = run("man", "--warnings", "-l", page, env=dict(os.environ, MANWIDTH="80"))
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, "")
        self.assertIn("tovrik_ping", r.stdout)


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tovrik-deb-")
        r = run("cpack", "-G", "DEB", "-B", cls.tmp, "--config",
                os.path.join(BUILD, "CPackConfig.cmake"))
        if r.returncode != 0:
            raise AssertionError(r.stdout + r.stderr)
        debs = glob.glob(os.path.join(cls.tmp, "tovrik-mcp_*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        r = run("dpkg-deb", "-f", self.deb, name)
        return r.stdout.strip()

    def test_metadata(self):
        info = run("dpkg-deb", "-I", self.deb).stdout
        self.assertIn("Package: tovrik-mcp", info)
        self.assertEqual(self.field("Version"), "0.3.0")
        depends = self.field("Depends")
        for lib in ("libc6", "liburiparser1"):
            self.assertIn(lib, depends)
        self.assertEqual(self.field("Recommends"), "libsecret-tools, git")

    def test_file_list(self):
        listing = run("dpkg-deb", "-c", self.deb).stdout
        for path in ("./usr/bin/tovrik-mcp", "./usr/share/doc/tovrik-mcp/README.md",
                     "./usr/share/man/man1/tovrik-mcp.1", "./usr/lib/systemd/user/tovrik-mcp-bridge.service"):
            with self.subTest(path):
                self.assertIn(path, listing)
        tmp = tempfile.mkdtemp(dir=self.tmp)
        run("dpkg-deb", "-x", self.deb, tmp)
        with open(os.path.join(tmp, "usr/lib/systemd/user/tovrik-mcp-bridge.service")) as f:
            unit = f.read()
        self.assertIn("ExecStart=/usr/bin/tovrik-mcp bridge\n", unit)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("apt-get"), "installing needs root")
    def test_install_and_remove(self):
        if run("dpkg-query", "-W", "tovrik-mcp").returncode == 0:
            self.skipTest("tovrik-mcp is already installed on this machine")
        files = [line.split()[-1][1:] for line in run("dpkg-deb", "-c", self.deb).stdout.splitlines()
                 if not line.startswith("d")]
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        r = run("apt-get", "install", "-y", self.deb, env=env)
        try:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            v = run("tovrik-mcp", "--version")
            self.assertEqual(v.stdout, "tovrik-mcp 0.3.0\n")
        finally:
            r = run("apt-get", "remove", "-y", "tovrik-mcp", env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for f in files:
            with self.subTest(f):
                self.assertFalse(os.path.exists(f))


if __name__ == "__main__":
    unittest.main()
