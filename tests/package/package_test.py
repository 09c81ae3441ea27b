"""Installs the built program as one user would, with cmake --install into
~/.local of a scratch HOME, and checks that the shell and man find what it
put there. Builds the Debian package with cpack, or takes the one named by
TOVRIK_DEB (scripts/test passes the one scripts/package made), checks what it
holds; as root, installs it with apt-get and removes it again. Both must be
small: the program without ICU's data archive and stripped."""

import glob
import os
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ["TOVRIK_BIN"]
BUILD = os.environ["TOVRIK_BINARY_DIR"]
VERSION = "tovrik-mcp 0.3.0\n"

MAX_PROGRAM_BYTES = 10_000_000
MAX_PACKAGE_BYTES = 5_000_000
INSTALLED = ["bin/tovrik-mcp", "share/doc/tovrik-mcp/README.md", "share/man/man1/tovrik-mcp.1"]


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kw)


def files_under(root):
    found = []
    for dirpath, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(dirpath, n), root) for n in names]
    return sorted(found)


class SmallProgram:
    def assertSmallAndStripped(self, program):
        size = os.path.getsize(program)
        self.assertLessEqual(size, MAX_PROGRAM_BYTES, "%s is %d bytes" % (program, size))
        sections = run("readelf", "-SW", program).stdout
        for name in (".symtab", ".debug_info", ".debug_line"):
            self.assertNotIn(" %s " % name, sections)


class InstallTest(unittest.TestCase, SmallProgram):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="tovrik-home-")
        cls.prefix = os.path.join(cls.home, ".local")
        r = run("cmake", "--install", BUILD, "--prefix", cls.prefix)
        if r.returncode != 0:
            raise AssertionError(r.stdout + r.stderr)
        # What a login shell of that user has: ~/.local/bin on PATH, no MANPATH.
        cls.env = {"HOME": cls.home, "PATH": os.path.join(cls.prefix, "bin") + ":/usr/bin:/bin",
                   "LANG": "C.UTF-8", "MANPAGER": "cat", "PAGER": "cat", "MANWIDTH": "80"}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.home, ignore_errors=True)

    def test_files_land_under_the_prefix(self):
        self.assertEqual(files_under(self.prefix), INSTALLED)
        self.assertSmallAndStripped(os.path.join(self.prefix, "bin/tovrik-mcp"))

    def test_the_shell_and_man_find_them(self):
        r = run("tovrik-mcp", "--version", env=self.env)
        self.assertEqual((r.returncode, r.stdout), (0, VERSION))
        # man-db looks in ../share/man of every PATH entry.
        r = run("man", "-w", "tovrik-mcp", env=self.env)
        self.assertEqual((r.returncode, r.stdout.strip()),
                         (0, os.path.join(self.prefix, "share/man/man1/tovrik-mcp.1")), r.stderr)
        r = run("man", "tovrik-mcp", env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("tovrik_ping", r.stdout)

    def test_man_page_has_no_warnings(self):
        page = os.path.join(self.prefix, "share/man/man1/tovrik-mcp.1")
        r = run("man", "--warnings", "-l", page, env=self.env)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, "")
        self.assertIn("tovrik_ping", r.stdout)


class DebianPackageTest(unittest.TestCase, SmallProgram):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tovrik-deb-")
        cls.deb = os.environ.get("TOVRIK_DEB")
        if not cls.deb:
            r = run("cpack", "-G", "DEB", "-B", cls.tmp, "--config",
                    os.path.join(BUILD, "CPackConfig.cmake"))
            if r.returncode != 0:
                raise AssertionError(r.stdout + r.stderr)
            debs = glob.glob(os.path.join(cls.tmp, "tovrik-mcp_*.deb"))
            assert len(debs) == 1, debs
            cls.deb = debs[0]
        cls.root = os.path.join(cls.tmp, "root")
        r = run("dpkg-deb", "-x", cls.deb, cls.root)
        if r.returncode != 0:
            raise AssertionError(r.stdout + r.stderr)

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
        self.assertEqual(files_under(os.path.join(self.root, "usr")), INSTALLED)

    def test_small_and_stripped(self):
        size = os.path.getsize(self.deb)
        self.assertLessEqual(size, MAX_PACKAGE_BYTES, "%s is %d bytes" % (self.deb, size))
        program = os.path.join(self.root, "usr/bin/tovrik-mcp")
        self.assertSmallAndStripped(program)
        r = run(program, "--version")
        self.assertEqual((r.returncode, r.stdout), (0, VERSION))

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("apt-get"), "installing needs root")
    def test_install_and_remove(self):
        if run("dpkg-query", "-W", "tovrik-mcp").returncode == 0:
            self.skipTest("tovrik-mcp is already installed on this machine")
        files = ["/usr/" + f for f in INSTALLED]
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        r = run("apt-get", "install", "-y", os.path.abspath(self.deb), env=env)
        try:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            v = run("tovrik-mcp", "--version")
            self.assertEqual(v.stdout, VERSION)
            self.assertEqual(run("man", "-w", "tovrik-mcp").stdout.strip(),
                             "/usr/share/man/man1/tovrik-mcp.1")
        finally:
            r = run("apt-get", "remove", "-y", "tovrik-mcp", env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for f in files:
            with self.subTest(f):
                self.assertFalse(os.path.exists(f))


if __name__ == "__main__":
    unittest.main()
