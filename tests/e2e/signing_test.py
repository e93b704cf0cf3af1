"""Signed releases: with PUBKEY set, a run installs only what a manifest
signed by one of its keys names (release.sig, signed with signify-openbsd or
openssl), checks every object's size and SHA-256 before any file changes,
refuses rollback, replay and stale manifests, and still starts the installed
application when it refuses. Shared: SigningTest runs the cases on the Linux
program, windows_test.WindowsSigningTest on launcher.exe."""

import os
import random
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import apps
from clock_test import wrong_clock

BUCKET = "signing-bucket"
HERE = os.path.dirname(os.path.abspath(__file__))
PUBLISH = os.path.join(HERE, "..", "..", "tools", "publish-manifest.sh")
DAY = 86400
# An archive entry big enough that a renewed archive is fetched by its changes.
DATA = random.Random(5).randbytes(256 << 10)


def utc(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


class Keys:
    """Signify keys made once: the primary, the backup, one no machine
    trusts, one to rotate to; and an Ed25519 key of openssl's."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="launcher_keys.")
        for name in ("primary", "backup", "stranger", "rotated"):
            subprocess.run(["signify-openbsd", "-G", "-n", "-c", name, "-p", self.pub(name),
                            "-s", self.sec(name)], check=True)
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out",
                        os.path.join(self.dir, "ossl.pem")], check=True)

    def pub(self, name):
        return os.path.join(self.dir, name + ".pub")

    def sec(self, name):
        return os.path.join(self.dir, "ossl.pem" if name == "ossl" else name + ".sec")

    def word(self, name):
        """The key's word for PUBKEY."""
        if name == "ossl":
            return subprocess.run(["sh", PUBLISH, "-p", self.sec(name)], check=True,
                                  capture_output=True, text=True).stdout.strip()
        return apps.read(self.pub(name)).splitlines()[1]

    def sign(self, body, name="primary"):
        """release.sig for `body` (bytes), signify's embedded form."""
        work = tempfile.mkdtemp(dir=self.dir)
        with open(os.path.join(work, "body"), "wb") as f:
            f.write(body)
        subprocess.run(["signify-openbsd", "-S", "-e", "-s", self.sec(name), "-m",
                        os.path.join(work, "body"), "-x", os.path.join(work, "sig")], check=True)
        data = apps.read(os.path.join(work, "sig"), "rb")
        shutil.rmtree(work)
        return data


def body(version, objects, bucket=BUCKET, expires=None):
    """A manifest body naming `objects` ({key: bytes})."""
    import hashlib
    expires = expires if expires is not None else time.time() + 30 * DAY
    lines = ["launcher-release 1", f"bucket {bucket}", f"version {version}",
             f"expires {utc(expires)}"]
    for key, data in objects.items():
        lines.append(f"object {len(data)} {hashlib.sha256(data).hexdigest()} {key}")
    return ("\n".join(lines) + "\n").encode()


class SigningCases:
    """Needs from the class it is mixed into: self.app, self.env,
    self.publish(key, data), self.run_launcher(env=...) giving (status, out,
    err), self.start_launcher() (a running process), self.path(rel),
    self.config(**settings), self.started() and
    self.forget_start() (whether the application ran), self.app_files
    ({key: bytes} of the archive's content besides the configuration) and
    self.app_zip(files) (the archive of a release)."""

    keys = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        SigningCases.keys = SigningCases.keys or Keys()

    def body(self, version, objects, **kw):
        kw.setdefault("bucket", self.BUCKET)
        return body(version, objects, **kw)

    def trust(self, *names, **settings):
        self.app.write("$launcher.ini", self.config(
            PUBKEY=" ".join(self.keys.word(n) for n in names), **settings))

    def release_files(self, n):
        """Release n's objects: the archive, the watch list, one watched file."""
        return {"app.zip": self.app_zip({**self.app_files, "lib/data.bin": DATA,
                                         "version.txt": f"v{n}".encode()}),
                "watch.txt": b"conf/app.ini\n", "conf/app.ini": f"setting {n}".encode()}

    def put_release(self, n, key="primary", files=None, **kw):
        """Uploads release n's objects, release.sig last."""
        files = files or self.release_files(n)
        time.sleep(1.1)  # the history keeps whole seconds
        for k, data in files.items():
            self.publish(k, data)
        self.publish("release.sig", self.keys.sign(self.body(n, files, **kw), key))
        return files

    def state(self):
        """What a machine has installed: files, history and release record."""
        got = {}
        for rel in ("app.zip", "conf/app.ini", "watch.txt", "version.txt", "his.json",
                    "his.json.release"):
            path = self.path(rel)
            got[rel] = apps.read(path, "rb") if os.path.exists(path) else None
        got["leftovers"] = sorted(n for _, _, names in os.walk(self.app.app) for n in names
                                  if n.startswith(".launcher-"))
        return got

    def install(self, n=1, key="primary"):
        self.trust("primary", "backup")
        os.makedirs(self.path("conf"), exist_ok=True)
        files = self.put_release(n, key)
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(apps.read(self.path("version.txt")), f"v{n}")
        return files

    def assert_installed(self, n, files):
        self.assertEqual(apps.read(self.path("version.txt")), f"v{n}")
        for k, data in files.items():
            self.assertEqual(apps.read(self.path(k), "rb"), data, k)
        record = apps.read(self.path("his.json.release"))
        self.assertRegex(record, rf'^{{"manifest_sha256":"[0-9a-f]{{64}}","version":"{n}"}}\n$')

    def assert_refused(self, reason, before):
        """The run refused with `reason`, changed nothing and started the
        application."""
        self.forget_start()
        status, out, err = self.run_launcher()
        self.assertEqual(status, 0, out + err)
        self.assertEqual(err[:len("release refused: ")], "release refused: ", err)
        self.assertRegex(err.rstrip("\n"), "^release refused: " + reason + "$")
        self.assertEqual(err.count("\n"), 1, err)
        self.assertTrue(self.started(), out)
        self.assertEqual(self.state(), before)

    def test_signed_releases_install_whole(self):
        files = self.install(1)
        self.assert_installed(1, files)
        with self.subTest("unchanged: one more request, release.sig, beside the listing"):
            before = self.state()
            status, out, err = self.run_launcher()
            self.assertEqual((status, err), (0, ""), out)
            paths = sorted(r["path"] for r in self.env.requests())
            self.assertEqual(paths, ["/", "/release.sig"])
            self.assertEqual(self.state(), before)
        with self.subTest("by the backup key, the archive renewed by its changes"):
            files = self.put_release(2, "backup")
            status, out, err = self.run_launcher()
            self.assertEqual((status, err), (0, ""), out)
            self.assert_installed(2, files)
            sent = sum(r.get("sent") or 0 for r in self.env.requests()
                       if r["path"].endswith("/app.zip") and (r.get("upstreamStatus") or 0) < 300)
            self.assertLess(sent, len(files["app.zip"]) / 2, self.env.requests())
        with self.subTest("signed with openssl by publish-manifest.sh"):
            self.trust("primary", "backup", "ossl")
            files = self.release_files(3)
            time.sleep(1.1)
            work = tempfile.mkdtemp(prefix="launcher_publish.")
            self.addCleanup(shutil.rmtree, work, True)
            args = []
            for k, data in files.items():
                local = os.path.join(work, k.replace("/", "_"))
                with open(local, "wb") as f:
                    f.write(data)
                args.append(f"{k}={local}")
                self.publish(k, data)
            subprocess.run(["sh", PUBLISH, "-s", self.keys.sec("ossl"), "-b", self.BUCKET, "-v", "3",
                            "-d", "30", "-o", os.path.join(work, "release.sig"), *args],
                           check=True, capture_output=True)
            self.publish("release.sig", apps.read(os.path.join(work, "release.sig"), "rb"))
            status, out, err = self.run_launcher()
            self.assertEqual((status, err), (0, ""), out)
            self.assert_installed(3, files)

    def test_each_tampering_is_refused_and_the_application_still_starts(self):
        self.install(1)
        now = time.time()
        v2 = self.release_files(2)
        tampered = dict(v2, **{"conf/app.ini": b"setting 2, changed after signing"})
        cases = [
            # (what, objects uploaded, release.sig, reason)
            ("an object replaced after signing", tampered, self.body(2, v2),
             r"conf/app.ini is not the manifest's 9 bytes long"),
            ("an object of the same size replaced", dict(v2, **{"conf/app.ini": b"setting X"}),
             self.body(2, v2), r"conf/app.ini: its SHA-256 is not the manifest's"),
            ("the archive replaced after signing",
             dict(v2, **{"app.zip": self.release_files(9)["app.zip"]}), self.body(2, v2),
             r"app.zip: its SHA-256 is not the manifest's"),
            ("an object longer than its line", dict(v2, **{"conf/app.ini": b"setting 2" * 1000}),
             self.body(2, v2), r"conf/app.ini is not the manifest's 9 bytes long"),
            ("a watched key not in the manifest", dict(v2, **{"watch.txt": b"conf/app.ini\nx\n",
                                                             "x": b"x"}),
             self.body(2, dict(v2, **{"watch.txt": b"conf/app.ini\nx\n"})),
             r"x is not named by the manifest"),
            ("one byte of the manifest changed", v2,
             lambda: self.keys.sign(self.body(2, v2)).replace(b"version 2", b"version 3"),
             "the manifest is not signed by a key of PUBKEY"),
            ("an unknown key", v2, ("stranger", self.body(2, v2)),
             "the manifest is not signed by a key of PUBKEY"),
            ("release.sig missing", v2, None,
             r"release.sig cannot be fetched: .*404.*NoSuchKey.*"),
            ("the installed version with another body", v2, self.body(1, v2),
             "version 1 was installed with another manifest"),
            ("expired", v2, self.body(2, v2, expires=now - 60),
             r"version 2 expired at \S+"),
            ("expiring more than 400 days ahead", v2, self.body(2, v2, expires=now + 401 * DAY),
             r"version 2 expires more than 400 days ahead, at \S+"),
            ("for another bucket", v2, self.body(2, v2, bucket="other-bucket"),
             "the manifest is for another bucket"),
            ("over 1 MiB", v2, self.body(2, v2) + b"#" * (1 << 20), "the manifest is over 1 MiB"),
            ("garbage", v2, b"\x00\xff garbage\n" * 10,
             "the manifest does not begin with signify's \"untrusted comment\" line"),
            ("truncated", v2, lambda: self.keys.sign(self.body(2, v2))[:-5],
             "the manifest is not signed by a key of PUBKEY"),
        ]
        # Later than what the history records: every case's objects are to
        # fetch (a refused run records nothing).
        time.sleep(1.1)
        for what, objects, sig, reason in cases:
            with self.subTest(what):
                before = self.state()
                for k, data in objects.items():
                    self.publish(k, data)
                if sig is None:
                    self.env.delete_object(self.BUCKET, "release.sig")
                else:
                    if callable(sig):
                        sig = sig()
                    elif isinstance(sig, tuple):
                        sig = self.keys.sign(sig[1], sig[0])
                    elif sig.startswith(b"launcher-release"):
                        sig = self.keys.sign(sig)
                    self.publish("release.sig", sig)
                self.assert_refused(reason, before)
        with self.subTest("rollback: an older valid release after a newer one"):
            self.put_release(3)
            status, _, err = self.run_launcher()
            self.assertEqual((status, err), (0, ""))
            self.put_release(2)
            self.assert_refused("version 2 is older than the installed version 3", self.state())

    def test_a_first_install_refused_ends_in_a_panic(self):
        self.trust("primary")
        os.makedirs(self.path("conf"), exist_ok=True)
        files = self.release_files(1)
        for k, data in files.items():
            self.publish(k, data)
        self.publish("release.sig", self.keys.sign(self.body(1, files), "stranger"))
        status, out, err = self.run_launcher()
        self.assertEqual(status, 2, out)
        self.assertEqual(err, "panic: release refused\n"
                              "the manifest is not signed by a key of PUBKEY\n")
        self.assertFalse(self.started())
        self.assertEqual({k: v for k, v in self.state().items() if v}, {})

    def test_expiry_is_judged_by_the_service_clock(self):
        self.install(1)
        files = self.release_files(2)
        expires = time.time() + 3600  # an hour ahead of the true time
        for offset in ("+3h", "-3h"):
            with self.subTest(f"fresh, the local clock {offset}"):
                self.put_release(2, files=files, expires=expires)
                status, out, err = self.run_launcher(env=wrong_clock(offset))
                self.assertEqual((status, err), (0, ""), out)
                self.assert_installed(2, files)
        with self.subTest("stale, the local clock -3h"):
            before = self.state()
            self.publish("release.sig", self.keys.sign(self.body(3, files, expires=time.time() - 60)))
            self.forget_start()
            status, out, err = self.run_launcher(env=wrong_clock("-3h"))
            self.assertEqual(status, 0)
            self.assertRegex(err, r"^release refused: version 3 expired at ")
            self.assertEqual(self.state(), before)

    def test_keys_rotate_through_a_signed_release(self):
        self.install(1)
        # Release 2 ships a configuration that trusts the new key (and the
        # backup), signed by the current one.
        files = self.release_files(2)
        rotated = self.config(PUBKEY=self.keys.word("rotated") + " " + self.keys.word("backup"))
        files["app.zip"] = self.app_zip({**self.app_files, "lib/data.bin": DATA, "version.txt": b"v2",
                                         "$launcher.ini": rotated.encode()})
        self.put_release(2, files=files)
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.assert_installed(2, files)
        # The old key's releases are refused from then on; the new key's pass.
        self.put_release(3, "primary")
        self.assert_refused("the manifest is not signed by a key of PUBKEY", self.state())
        files = self.put_release(3, "rotated")
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.assert_installed(3, files)


    def test_a_kill_leaves_one_release_whole(self):
        """Killed at any moment, the machine has release 1 or release 2, and
        the recorded version is the one whose files are there."""
        self.app_files = dict(self.app_files, **{"data.bin": random.Random(9).randbytes(24 << 20)})
        started = time.monotonic()
        self.install(1)
        took = time.monotonic() - started
        v2 = self.put_release(2)
        for share in (0.05, 0.2, 0.4, 0.6, 0.8):
            with self.subTest(share=share):
                proc = self.start_launcher()
                time.sleep(took * share)
                proc.send_signal(signal.SIGKILL)
                proc.wait()
                # What the record names is on disk; a newer file may be in
                # place ahead of its record, never an older one behind it.
                if '"version":"2"' in apps.read(self.path("his.json.release")):
                    self.assert_installed(2, v2)
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.assert_installed(2, v2)
        self.assertEqual(self.state()["leftovers"], [])

class SigningTest(SigningCases, apps.BucketTest):
    BUCKET = BUCKET
    app_files = {"bin/run": (apps.RUN_SCRIPT, 0o755)}

    def config(self, **settings):
        return apps.config(BUCKET, **settings)

    def app_zip(self, files):
        return apps.zip_bytes(files)

    def publish(self, key, data):
        self.env.put_object(BUCKET, key, data)

    def run_launcher(self, env=None):
        self.env.reset()
        return self.app.run(env=env)

    def start_launcher(self):
        return self.app.start()

    def started(self):
        return os.path.exists(self.path("ran.txt"))

    def forget_start(self):
        if self.started():
            os.remove(self.path("ran.txt"))

    def test_a_network_failure_is_no_refusal(self):
        """One object that cannot be fetched is tried again next run; the
        rest of the release, checked, goes in."""
        self.install(1)
        files = self.put_release(2)
        self.env.reset()
        self.env.faults({"path": "^/conf/app.ini$", "status": 500, "code": "InternalError",
                         "times": 100})
        status, out, err = self.app.run()
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn("Failed to download file", out)
        self.assertEqual(apps.read(self.path("version.txt")), "v2")
        self.assertEqual(apps.read(self.path("conf/app.ini")), "setting 1")
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.assert_installed(2, files)

    def test_many_objects_wait_open_beyond_a_small_open_file_limit(self):
        """Every fetched file of a release stays open until all are in: a
        soft limit of 64 open files does not stop a release of 150."""
        self.install(1)
        files = self.release_files(2)
        names = [f"conf/w{i:03}.txt" for i in range(150)]
        files["watch.txt"] = ("conf/app.ini\n" + "".join(n + "\n" for n in names)).encode()
        files.update({n: f"object {n}".encode() for n in names})
        self.put_release(2, files=files)
        self.env.reset()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        proc = subprocess.run(
            [self.app.exe], cwd=self.app.root, env=self.app._env(None), capture_output=True,
            timeout=120,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard)))
        self.assertEqual((proc.returncode, proc.stderr), (0, b""), proc.stdout.decode()[-2000:])
        self.assert_installed(2, files)
        del soft


if __name__ == "__main__":
    unittest.main()
