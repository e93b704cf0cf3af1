"""A renewed application archive is fetched by what changed in it: the new
archive's directory, the changed entries, and the unchanged ones taken from
the previous copy; the result is the object byte for byte, and any doubt
falls back to the whole download. Shared: DeltaTest runs the cases on the
Linux program, windows_test.WindowsDeltaTest on launcher.exe."""

import os
import random
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import zipfile

import apps

BUCKET = "delta-bucket"


def zip_with_python(src, out, **kw):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for d, _, names in sorted(os.walk(src)):
            for n in sorted(names):
                path = os.path.join(d, n)
                z.write(path, os.path.relpath(path, src), **kw)


def run_tool(*cmd, cwd):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL)


# Archive makers: (name, function(src folder, out file)).
TOOLS = [
    ("python zipfile", zip_with_python),
    ("Info-ZIP zip", lambda src, out: run_tool("zip", "-q", "-r", out, ".", cwd=src)),
    ("Info-ZIP zip, stored", lambda src, out: run_tool("zip", "-q", "-0", "-r", out, ".", cwd=src)),
    # Written to a pipe: every entry has a data descriptor.
    ("Info-ZIP zip, streamed",
     lambda src, out: subprocess.run(f"zip -q -r - . > '{out}'", shell=True, cwd=src, check=True)),
    ("Info-ZIP zip, ZIP64", lambda src, out: run_tool("zip", "-q", "-fz", "-r", out, ".", cwd=src)),
    ("7-Zip", lambda src, out: run_tool("7z", "a", "-tzip", "-bd", out, ".", cwd=src)),
    ("bsdtar", lambda src, out: run_tool("bsdtar", "--format", "zip", "-cf", out, ".", cwd=src)),
]


class DeltaCases:
    """Needs from the class it is mixed into: self.app, self.env, self.BUCKET,
    self.publish(key, data), self.run_launcher(faults=...) giving (status,
    out, err), self.start_launcher() and self.path(rel)."""

    def make_tree(self):
        """Forty files in three folders, text and random bytes."""
        rng = random.Random(7)
        self.src = tempfile.mkdtemp(prefix="launcher_delta.")
        self.addCleanup(shutil.rmtree, self.src, True)
        for i in range(40):
            folder = os.path.join(self.src, f"d{i % 3}")
            os.makedirs(folder, exist_ok=True)
            if i % 2:
                data = rng.randbytes(rng.randrange(20000, 60000))
            else:
                data = "".join(f"line {j} of file {i}\n" for j in range(rng.randrange(500, 2000)))
                data = data.encode()
            self.write_file(f"d{i % 3}/f{i:02}.dat", data)

    def write_file(self, rel, data):
        path = os.path.join(self.src, rel)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (1700000000, 1700000000 + len(data)))

    def change_tree(self):
        """Two files changed, one added, one removed, one renamed."""
        self.write_file("d0/f00.dat", b"changed " * 3000)
        self.write_file("d1/f07.dat", os.urandom(30000))
        self.write_file("d2/new.dat", b"added " * 1000)
        os.remove(os.path.join(self.src, "d2/f05.dat"))
        os.rename(os.path.join(self.src, "d1/f10.dat"), os.path.join(self.src, "d1/g10.dat"))

    def archive(self, tool):
        out = os.path.join(tempfile.mkdtemp(prefix="launcher_zip."), "app.zip")
        self.addCleanup(shutil.rmtree, os.path.dirname(out), True)
        tool(self.src, out)
        return apps.read(out, "rb")

    def archive_requests(self):
        """Bytes of app.zip sent in 2xx answers, and the requests for it."""
        requests = [r for r in self.env.requests() if r["path"] == "/app.zip"]
        return sum(r.get("sent") or 0 for r in requests
                   if (r.get("upstreamStatus") or 0) < 300), requests

    def install_first(self, tool=zip_with_python, big=False):
        # A first installation: no earlier copy.
        for rel in ("app.zip", "his.json"):
            if os.path.exists(self.path(rel)):
                os.remove(self.path(rel))
        self.make_tree()
        if big:  # an archive of several parts
            self.write_file("d2/big.dat", random.Random(3).randbytes(6 * 1024 * 1024))
        self.v1 = self.archive(tool)
        self.publish("app.zip", self.v1)
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(apps.read(self.path("app.zip"), "rb"), self.v1)
        self.history = apps.read(self.path("his.json"))
        self.change_tree()
        self.v2 = self.archive(tool)
        time.sleep(1.1)  # the history keeps whole seconds
        self.publish("app.zip", self.v2)

    def assert_renewed(self, out):
        self.assertIn(f"skey app.zip\nDownloaded file app.zip {len(self.v2)} bytes\nnewhis true\n",
                      out)
        self.assertEqual(apps.read(self.path("app.zip"), "rb"), self.v2)
        for rel in ("d0/f00.dat", "d1/f07.dat", "d2/new.dat", "d1/g10.dat", "d2/f08.dat"):
            self.assertEqual(apps.read(self.path(rel), "rb"),
                             apps.read(os.path.join(self.src, rel), "rb"), rel)
        self.assertEqual([n for _, _, names in os.walk(self.app.app) for n in names
                          if n.startswith(".launcher-")], [])

    def test_archives_of_each_tool_cost_what_changed(self):
        for name, tool in TOOLS:
            with self.subTest(tool=name):
                self.install_first(tool)
                status, out, err = self.run_launcher()
                self.assertEqual((status, err), (0, ""), out)
                self.assert_renewed(out)
                sent, requests = self.archive_requests()
                self.assertEqual(requests[0]["range"], "bytes=-65558")
                self.assertLess(sent, len(self.v2) * 0.35, (name, len(self.v2), requests))

    def test_doubt_falls_back_to_the_whole_download(self):
        self.install_first()
        # The previous copy was changed locally, in an entry that did not
        # change: checked by the object's MD5 ETag, and, where the service
        # gives no whole-object check, by the entries' CRC-32.
        old = bytearray(self.v1)
        at = self.v1.index(b"d0/f03.dat") + 200  # random bytes: copied, not fetched
        old[at] ^= 0xFF
        for meta in ({}, {"etag": '"9b2cf535f27731c974343645a3985328-2"'}):
            with self.subTest(meta=meta):
                with open(self.path("app.zip"), "wb") as f:
                    f.write(old)
                if meta:
                    self.env.describe_objects({"bucket": self.BUCKET, "key": "app.zip", **meta})
                status, out, err = self.run_launcher()
                self.assertEqual((status, err), (0, ""), out)
                self.assert_renewed(out)
                sent, _ = self.archive_requests()
                self.assertGreaterEqual(sent, len(self.v2))  # the whole, after the delta
                # Back to the previous version for the next case.
                with open(self.path("his.json"), "w") as f:
                    f.write(self.history)
                self.env.empty_bucket_descriptions()

    def test_unchecked_the_result_is_still_the_object(self):
        self.install_first()
        # The previous copy's local header of an unchanged entry shows
        # another time than its directory record, and the service gives
        # neither a checksum nor an MD5 ETag: the new file must still be the
        # object byte for byte.
        old = bytearray(self.v1)
        header = self.v1.index(b"d2/f08.dat") - 30
        self.assertEqual(bytes(old[header:header + 4]), b"PK\x03\x04")
        old[header + 10] ^= 0x01
        with open(self.path("app.zip"), "wb") as f:
            f.write(old)
        self.env.describe_objects({"bucket": self.BUCKET, "key": "app.zip",
                                   "etag": '"9b2cf535f27731c974343645a3985328-2"'})
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.assert_renewed(out)
        sent, _ = self.archive_requests()
        self.assertLess(sent, len(self.v2) * 0.5)

    def test_a_small_archive_is_fetched_once(self):
        self.install_first()
        small = os.path.join(tempfile.mkdtemp(prefix="launcher_zip."), "app.zip")
        self.addCleanup(shutil.rmtree, os.path.dirname(small), True)
        with zipfile.ZipFile(small, "w") as z:
            for rel in ("d0/f00.dat", "d1/f07.dat", "d2/new.dat", "d1/g10.dat", "d2/f08.dat"):
                z.writestr(rel, apps.read(os.path.join(self.src, rel), "rb")[:100])
        self.v2 = apps.read(small, "rb")
        self.publish("app.zip", self.v2)
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn(f"Downloaded file app.zip {len(self.v2)} bytes\nnewhis true\n", out)
        self.assertEqual(apps.read(self.path("app.zip"), "rb"), self.v2)
        sent, requests = self.archive_requests()
        self.assertEqual((sent, len(requests)), (len(self.v2), 1), requests)

    def test_a_refused_range_falls_back(self):
        self.install_first()
        # As when the object is replaced during the delta: If-Match fails.
        status, out, err = self.run_launcher(faults=[
            {"path": "^/app.zip$", "range": r"^bytes=\d+-\d+$", "status": 412,
             "code": "PreconditionFailed"}])
        self.assertEqual((status, err), (0, ""), out)
        self.assert_renewed(out)

    def test_a_wrong_full_object_checksum_is_refused(self):
        self.install_first(big=True)
        self.env.describe_objects({"bucket": self.BUCKET, "key": "app.zip",
                                   "etag": '"9b2cf535f27731c974343645a3985328-2"',
                                   "checksum": {"algorithm": "CRC32C", "value": "AAAAAA=="}})
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn("skey app.zip\nFailed to download file the object's bytes do not match its "
                      "CRC32C checksum AAAAAA==", out)
        self.assertEqual(apps.read(self.path("app.zip"), "rb"), self.v1)
        self.assertEqual(apps.read(self.path("his.json")), self.history)

    def test_killed_during_the_delta(self):
        self.install_first()
        self.env.reset()
        self.env.faults({"path": "^/app.zip$", "range": r"^bytes=\d+-\d+$", "stall": 10})
        proc = self.start_launcher()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and proc.poll() is None:
            if any(r.get("fault") for r in self.archive_requests()[1]):
                break
            time.sleep(0.05)
        time.sleep(0.5)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        self.assertEqual(apps.read(self.path("app.zip"), "rb"), self.v1)
        self.assertEqual(apps.read(self.path("his.json")), self.history)
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.assert_renewed(out)


class DeltaTest(DeltaCases, apps.BucketTest):
    BUCKET = BUCKET

    def setUp(self):
        super().setUp()
        self.publish("watch.txt", "")
        self.app.write("$launcher.ini", apps.config(BUCKET, CMD=""))

    def publish(self, key, data):
        self.env.put_object(BUCKET, key, data)

    def run_launcher(self, faults=()):
        self.env.reset()
        if faults:
            self.env.faults(*faults)
        return self.app.run(timeout=120)

    def start_launcher(self):
        return self.app.start()


if __name__ == "__main__":
    unittest.main()
