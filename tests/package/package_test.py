"""Installs the built program as one user would, with cmake --install into
~/.local of a scratch HOME, and checks that the shell and man find what it
put there. Builds the Debian package with cpack, or takes the one named by
TOVRIK_DEB (scripts/test passes the one scripts/package made), checks what it
holds and what lintian says of it; as root, installs it with apt-get and
removes it again. The program is stripped, a position-independent executable,
and links the libraries Debian ships as shared libraries, so that their
security updates reach it."""

import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ["TOVRIK_BIN"]
BUILD = os.environ["TOVRIK_BINARY_DIR"]
VERSION = "tovrik-mcp 0.3.0\n"

MAX_PROGRAM_BYTES = 5_000_000
MAX_PACKAGE_BYTES = 2_000_000
INSTALLED = ["bin/tovrik-mcp", "share/doc/tovrik-mcp/README.md", "share/doc/tovrik-mcp/changelog.gz",
             "share/doc/tovrik-mcp/copyright", "share/man/man1/tovrik-mcp.1.gz"]
MAN_PAGE = "share/man/man1/tovrik-mcp.1.gz"

# The libraries the program must load as Debian's shared libraries, so that
# their security updates reach the installed program. Each release has its own
# versions and package names (libssl3 and libicu72 on Debian 12, libssl3t64
# and libicu76 on 13): the package's Depends are checked against the packages
# that ship the libraries the program needs, on the machine that built it.
SHARED = ["libssl.so.", "libcrypto.so.", "libre2.so.", "libicuuc.so.", "liburiparser.so.",
          "libstdc++.so.", "libgcc_s.so.", "libc.so."]

# Lintian warnings the package keeps, each with the reason. Any error, and
# any warning not named here, fails the test.
KEPT_WARNINGS = {}

# The uninstall command the README gives for an install into ~/.local.
UNINSTALL_LOCAL = "rm -r ~/.local/bin/tovrik-mcp ~/.local/share/man/man1/tovrik-mcp.1.gz ~/.local/share/doc/tovrik-mcp"


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kw)


def files_under(root):
    found = []
    for dirpath, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(dirpath, n), root) for n in names]
    return sorted(found)


def needed_libraries(program):
    dynamic = run("readelf", "-dW", program).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)


def package_of_library(program, soname):
    """The installed package that ships the library `soname` as the dynamic
    loader finds it for `program`. A package may list the file under /lib or
    under /usr/lib (the two are one folder on a merged /usr)."""
    found = re.search(r"^\s*(?:%s => )?(/\S*/%s)\s" % ((re.escape(soname),) * 2),
                      run("ldd", program).stdout, re.M)
    assert found, "the loader does not find %s for %s" % (soname, program)
    path = found.group(1)
    for candidate in (path, os.path.realpath(path)):
        other = candidate[4:] if candidate.startswith("/usr/") else "/usr" + candidate
        for name in (candidate, other):
            r = run("dpkg-query", "-S", name)
            if r.returncode == 0:
                return r.stdout.split(":")[0]
    raise AssertionError("no installed package ships %s (%s)" % (soname, path))


def names_of_package(package):
    """The names a dependency may give the installed `package`: its own, and
    the virtual packages it provides (Debian 13's libre2-11 is depended on as
    libre2-11-absl20240722, the Abseil it was built with)."""
    provides = run("dpkg-query", "-W", "-f=${Provides}", package).stdout
    return {package} | {p.split()[0] for p in provides.split(",") if p.strip()}


class SmallProgram:
    def assertSmallAndStripped(self, program):
        size = os.path.getsize(program)
        self.assertLessEqual(size, MAX_PROGRAM_BYTES, "%s is %d bytes" % (program, size))
        sections = run("readelf", "-SW", program).stdout
        for name in (".symtab", ".debug_info", ".debug_line"):
            self.assertNotIn(" %s " % name, sections)

    def assertSharedAndPositionIndependent(self, program):
        self.assertIn("DYN (Position-Independent Executable file)", run("readelf", "-hW", program).stdout)
        self.assertRegex(run("readelf", "-dW", program).stdout, r"\(FLAGS_1\)\s+Flags:.* PIE")
        needed = needed_libraries(program)
        for prefix in SHARED:
            self.assertTrue(any(lib.startswith(prefix) for lib in needed), (prefix, needed))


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
        self.assertSharedAndPositionIndependent(os.path.join(self.prefix, "bin/tovrik-mcp"))

    def test_the_shell_and_man_find_them(self):
        r = run("tovrik-mcp", "--version", env=self.env)
        self.assertEqual((r.returncode, r.stdout), (0, VERSION))
        # man-db looks in ../share/man of every PATH entry.
        r = run("man", "-w", "tovrik-mcp", env=self.env)
        self.assertEqual((r.returncode, r.stdout.strip()),
                         (0, os.path.join(self.prefix, MAN_PAGE)), r.stderr)
        r = run("man", "tovrik-mcp", env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("tovrik_ping", r.stdout)

    def test_man_page_has_no_warnings(self):
        page = os.path.join(self.prefix, MAN_PAGE)
        r = run("man", "--warnings", "-l", page, env=self.env)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, "")
        self.assertIn("tovrik_ping", r.stdout)

    def test_uninstall_leaves_no_file(self):
        # Last in name order: the other tests need the installed files.
        r = run("bash", "-c", UNINSTALL_LOCAL, env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(files_under(self.prefix), [])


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
        self.assertEqual(self.field("Recommends"), "libsecret-tools, git")
        # A summary line, then an extended description.
        description = self.field("Description").splitlines()
        self.assertGreater(len(description), 2, description)

    def test_depends_come_from_the_shared_libraries(self):
        depends = {d.split()[0] for d in self.field("Depends").split(", ")}
        program = os.path.join(self.root, "usr/bin/tovrik-mcp")
        shipping = {package_of_library(program, lib) for lib in needed_libraries(program)}
        answered_by = {name: package for package in shipping for name in names_of_package(package)}
        self.assertEqual(sorted(depends - set(answered_by)), [], "Depends on packages that ship no library it needs")
        self.assertEqual({answered_by[d] for d in depends}, shipping)

    def test_depends_covers_the_glibc_the_program_needs(self):
        # dpkg-shlibdeps reads the versioned symbols; a version the program
        # needs without a symbol (as GLIBC_ABI_DT_RELR for packed relative
        # relocations) escapes it, and the package would install where the
        # program cannot start.
        libc = re.search(r"libc6 \(>= ([0-9.]+)\)", self.field("Depends")).group(1)
        program = os.path.join(self.root, "usr/bin/tovrik-mcp")
        needed = set(re.findall(r"Name: (GLIBC_[A-Z0-9_.]+)", run("readelf", "-VW", program).stdout))
        self.assertEqual([v for v in needed if not re.fullmatch(r"GLIBC_[0-9.]+", v)], [])
        newest = max((tuple(map(int, v[6:].split("."))) for v in needed))
        self.assertLessEqual(newest, tuple(map(int, libc.split("."))), needed)

    def test_lintian(self):
        # Tags as "E: tovrik-mcp: tag details"; run as root, lintian also
        # says that it is, on standard error.
        r = run("lintian", "--tag-display-limit", "0", self.deb)
        tags = re.findall(r"^([EW]): tovrik-mcp(?: \w+)?: (\S+)(.*)$", r.stdout, re.M)
        errors = ["%s%s" % (tag, rest) for kind, tag, rest in tags if kind == "E"]
        warnings = ["%s%s" % (tag, rest) for kind, tag, rest in tags
                    if kind == "W" and tag not in KEPT_WARNINGS]
        self.assertEqual((errors, warnings), ([], []), r.stdout + r.stderr)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_copyright_and_changelog(self):
        doc = os.path.join(self.root, "usr/share/doc/tovrik-mcp")
        with open(os.path.join(doc, "copyright")) as f:
            copyright = f.read()
        self.assertIn("Copyright 2026 the tovrik-mcp developers", copyright)
        self.assertIn("No license has been chosen for this project yet.", copyright)
        with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as f:
            first = f.readline()
        # The newest entry is this version's.
        self.assertTrue(first.startswith("tovrik-mcp (%s) " % self.field("Version")), first)

    def test_file_list(self):
        self.assertEqual(files_under(os.path.join(self.root, "usr")), INSTALLED)

    def test_small_and_stripped(self):
        size = os.path.getsize(self.deb)
        self.assertLessEqual(size, MAX_PACKAGE_BYTES, "%s is %d bytes" % (self.deb, size))
        program = os.path.join(self.root, "usr/bin/tovrik-mcp")
        self.assertSmallAndStripped(program)
        self.assertSharedAndPositionIndependent(program)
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
            # The installed program serves: a ping is answered as an MCP
            # client would see it.
            s = run("/usr/bin/tovrik-mcp", "serve",
                    input='{"jsonrpc":"2.0","id":1,"method":"ping"}\n')
            self.assertEqual((s.returncode, s.stdout),
                             (0, '{"jsonrpc":"2.0","id":1,"result":{}}\n'))
            self.assertEqual(run("man", "-w", "tovrik-mcp").stdout.strip(), "/usr/" + MAN_PAGE)
        finally:
            r = run("apt-get", "remove", "-y", "tovrik-mcp", env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for f in files:
            with self.subTest(f):
                self.assertFalse(os.path.exists(f))


if __name__ == "__main__":
    unittest.main()
