"""The test command's npm ci behind a TLS-inspecting proxy: the proxy's
certificate authority is in the machine's CA bundle but not among the
authorities built into Node. A loopback HTTPS server plays the registry with
a certificate from such an authority, sending the authority's own
certificate in the chain as an inspecting proxy does; the bundle is a scratch
file named by SSL_CERT_FILE, where OpenSSL looks for the system bundle.

scripts/npm-ci, which the test command's set-up runs, installs the package
there, and refuses the registry with SELF_SIGNED_CERT_IN_CHAIN when the
machine's bundle lacks the proxy's authority (which shows the scene is the
proxy's). Whether plain npm ci trusts the proxy depends on the Node.js
installed (Debian's reads the machine's store, a Node.js that carries its own
list of authorities does not), so the test checks what scripts/npm-ci hands
npm: the machine's bundle in NODE_EXTRA_CA_CERTS, which every Node.js adds to
the authorities it trusts, and a value already set kept."""

import base64
import hashlib
import http.server
import io
import json
import os
import shutil
import ssl
import subprocess
import tarfile
import tempfile
import threading
import unittest

SOURCE = os.environ["TOVRIK_SOURCE_DIR"]
PACKAGE = "tovrik-ca-probe"
VERSION = "1.0.0"


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True, timeout=60)


def make_authority(d, name, cn):
    """A self-signed certificate authority: d/name.key and d/name.pem."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + cn,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
            "-keyout", name + ".key", "-out", name + ".pem", cwd=d)
    return os.path.join(d, name + ".pem")


def make_certificates(d):
    """An authority, and a certificate for 127.0.0.1 that it signed; returns
    the server's chain (leaf, then authority) and the authority alone."""
    make_authority(d, "ca", "Inspecting Proxy CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", "server.key", "-out", "server.csr", cwd=d)
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem", cwd=d)
    chain = os.path.join(d, "chain.pem")
    with open(chain, "w") as out:
        for name in ("server.pem", "ca.pem"):
            with open(os.path.join(d, name)) as f:
                out.write(f.read())
    return chain, os.path.join(d, "server.key"), os.path.join(d, "ca.pem")


def package_tarball():
    data = json.dumps({"name": PACKAGE, "version": VERSION}).encode()
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        info = tarfile.TarInfo("package/package.json")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


class Registry:
    """A registry of one package over HTTPS on loopback."""

    def __init__(self, chain, key):
        self.tarball = package_tarball()
        self.integrity = "sha512-" + base64.b64encode(hashlib.sha512(self.tarball).digest()).decode()
        registry = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.endswith(".tgz"):
                    body, kind = registry.tarball, "application/octet-stream"
                else:
                    body, kind = json.dumps(registry.packument()).encode(), "application/json"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(chain, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.url = "https://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def tarball_url(self):
        return "%s%s/-/%s-%s.tgz" % (self.url, PACKAGE, PACKAGE, VERSION)

    def packument(self):
        return {"name": PACKAGE, "dist-tags": {"latest": VERSION},
                "versions": {VERSION: {"name": PACKAGE, "version": VERSION,
                                       "dist": {"tarball": self.tarball_url(), "integrity": self.integrity}}}}

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@unittest.skipUnless(shutil.which("npm") and shutil.which("openssl"), "npm or openssl is missing")
class NpmBehindAnInspectingProxyTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tovrik-npm-ca-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        chain, key, self.bundle = make_certificates(self.tmp)
        self.registry = Registry(chain, key)
        self.addCleanup(self.registry.stop)

    def project(self, name):
        d = os.path.join(self.tmp, name)
        os.makedirs(d)
        with open(os.path.join(d, "package.json"), "w") as f:
            json.dump({"name": name, "private": True, "dependencies": {PACKAGE: VERSION}}, f)
        entry = {"version": VERSION, "resolved": self.registry.tarball_url(),
                 "integrity": self.registry.integrity}
        with open(os.path.join(d, "package-lock.json"), "w") as f:
            json.dump({"name": name, "lockfileVersion": 3, "requires": True,
                       "packages": {"": {"name": name, "dependencies": {PACKAGE: VERSION}},
                                    "node_modules/" + PACKAGE: entry}}, f)
        return d

    def env(self, bundle=None):
        # Only what the scene sets: no CA setting of the machine's own, no
        # npm configuration but the registry, a cache of this test's.
        empty = [os.path.join(self.tmp, name) for name in ("user-npmrc", "global-npmrc")]
        for name in empty:
            open(name, "w").close()
        env = {k: v for k, v in os.environ.items()
               if k not in ("NODE_EXTRA_CA_CERTS", "NODE_OPTIONS") and not k.lower().startswith("npm_config_")}
        env.update({"HOME": self.tmp, "SSL_CERT_FILE": bundle or self.bundle,
                    "npm_config_userconfig": empty[0], "npm_config_globalconfig": empty[1],
                    "npm_config_registry": self.registry.url,
                    "npm_config_cache": os.path.join(self.tmp, "cache"),
                    "npm_config_update_notifier": "false", "npm_config_fetch_retries": "0"})
        return env

    def npm_ci(self, d, env):
        return subprocess.run([os.path.join(SOURCE, "scripts", "npm-ci"), d], env=env,
                              capture_output=True, text=True, timeout=300)

    def test_a_bundle_without_the_proxy_is_refused(self):
        other = make_authority(self.tmp, "other", "Some Other CA")
        d = self.project("untrusted")
        r = self.npm_ci(d, self.env(bundle=other))
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("SELF_SIGNED_CERT_IN_CHAIN", r.stdout + r.stderr)
        self.assertFalse(os.path.exists(os.path.join(d, "node_modules", PACKAGE)))

    def test_the_set_up_trusts_the_system_bundle(self):
        d = self.project("setup")
        r = self.npm_ci(d, self.env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(d, "node_modules", PACKAGE, "package.json")) as f:
            self.assertEqual(json.load(f)["version"], VERSION)


class WhatNpmIsGivenTest(unittest.TestCase):
    """scripts/npm-ci with a stand-in npm that records the authorities it was
    handed, whichever Node.js the machine has."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tovrik-npm-env-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        self.seen = os.path.join(self.tmp, "seen")
        npm = os.path.join(self.bin, "npm")
        with open(npm, "w") as f:
            f.write('#!/bin/sh\nprintf "%s" "${NODE_EXTRA_CA_CERTS-unset}" >"$SEEN"\nmkdir node_modules\n')
        os.chmod(npm, 0o755)
        self.project = os.path.join(self.tmp, "project")
        os.makedirs(self.project)
        open(os.path.join(self.project, "package-lock.json"), "w").close()

    def given(self, **env):
        base = {k: v for k, v in os.environ.items() if k not in ("NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE")}
        base.update(PATH=self.bin + ":" + os.environ["PATH"], SEEN=self.seen, **env)
        r = subprocess.run([os.path.join(SOURCE, "scripts", "npm-ci"), self.project], env=base,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(self.seen) as f:
            return f.read()

    def test_the_bundle_npm_is_given(self):
        bundle = os.path.join(self.tmp, "bundle.pem")
        open(bundle, "w").close()
        kept = os.path.join(self.tmp, "mine.pem")
        missing = os.path.join(self.tmp, "no-such-bundle.pem")
        debian = "/etc/ssl/certs/ca-certificates.crt"
        for name, env, want in [
                ("SSL_CERT_FILE names the bundle", {"SSL_CERT_FILE": bundle}, bundle),
                ("a value of the user's is kept", {"SSL_CERT_FILE": bundle, "NODE_EXTRA_CA_CERTS": kept}, kept),
                ("a bundle that is not there is not passed", {"SSL_CERT_FILE": missing}, "unset"),
                ("else Debian's bundle", {}, debian if os.path.isfile(debian) else "unset")]:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.project, "node_modules"), ignore_errors=True)
                self.assertEqual(self.given(**env), want)


if __name__ == "__main__":
    unittest.main()
