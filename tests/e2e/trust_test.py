"""Input from outside checked before use: answers that do not match their
request, keys with dot segments, and local files that are not regular files."""

import base64
import glob
import os
import re
import shutil
import time
import unittest

import apps

BUCKET = "trust-bucket"
MIB = 1024 * 1024


class TrustTest(apps.BucketTest):
    BUCKET = BUCKET

    def setUp(self):
        super().setUp()
        self.publish("app.zip", apps.zip_bytes({"a.txt": b"a"}))
        self.publish("watch.txt", "big.bin\n")
        self.app.write("$launcher.ini", apps.config(BUCKET, CMD=""))

    def publish(self, key, data):
        self.env.put_object(BUCKET, key, data)

    def run_launcher(self, faults=(), timeout=60):
        self.env.reset()
        if faults:
            self.env.faults(*faults)
        return self.app.run(timeout=timeout)

    def test_answers_that_do_not_match_their_request_fail_the_transfer(self):
        old = os.urandom(11 * MIB)
        self.publish("big.bin", old)
        self.assertEqual(self.run_launcher()[0], 0)
        history = apps.read(self.path("his.json"))
        time.sleep(1.1)
        self.publish("big.bin", os.urandom(11 * MIB))
        later = "^bytes=5242880-"
        cases = [  # a server or cache that misbehaves, and what the run says
            ("first part's bytes again", {"upstreamRange": "bytes=0-5242879"},
             'the answer to bytes=5242880-10485759 holds "bytes 0-5242879/11534336"'),
            ("another version", {"headers": {"etag": '"0123456789abcdef"'}},
             "the object changed during the transfer: the answer to bytes=5242880-10485759 has "
             'ETag "0123456789abcdef"'),
            ("another length", {"headers": {"content-range": "bytes 5242880-10485759/99999999"}},
             'the answer to bytes=5242880-10485759 holds "bytes 5242880-10485759/99999999"'),
            ("no range", {"headers": {"content-range": None}},
             "the answer to bytes=5242880-10485759 carries no usable Content-Range"),
        ]
        for name, rule, reason in cases:
            with self.subTest(name):
                # Each case a fresh transfer: nothing kept from the one before.
                shutil.rmtree(self.path(".launcher-resume"), ignore_errors=True)
                for leftover in glob.glob(self.path(".launcher-resume-*.part")):
                    os.remove(leftover)
                status, out, err = self.run_launcher(
                    [dict(path="^/big.bin$", range=later, **rule)])
                self.assertEqual((status, err), (0, ""))
                self.assertIn("skey big.bin\nFailed to download file " + reason, out)
                self.assertEqual(apps.read(self.path("big.bin"), "rb"), old)
                self.assertEqual(apps.read(self.path("his.json")), history)

    def test_keys_with_dot_segments_are_sent_as_signed(self):
        # The local object store cleans such keys itself, so the front serves
        # them (after checking each request's signature against its path).
        objects = {"dir/./a.txt": b"dot", "q/../up.txt": b"up",
                   "pkg/../app.zip": apps.zip_bytes({"from-pkg.txt": b"p"}),
                   "lists/../watch.txt": b"dir/./a.txt\nq/../up.txt\n"}
        listing = "<ListBucketResult>" + "".join(
            f"<Contents><Key>{k}</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>"
            "</Contents>" for k in objects) + "</ListBucketResult>"
        faults = [{"path": "^/$", "body": listing}] + [
            {"path": "^/" + re.escape(k) + "$", "bodyBase64": base64.b64encode(v).decode()}
            for k, v in objects.items()]
        os.makedirs(self.path("dir"))
        self.app.write("$launcher.ini", apps.config(BUCKET, CMD="", ZIP="pkg/../app.zip",
                                                    WATCH="lists/../watch.txt"))
        status, out, err = self.run_launcher(faults)
        self.assertEqual((status, err), (0, ""), out)
        paths = [r["path"] for r in self.env.requests() if r["path"] != "/"]
        self.assertEqual(sorted(paths), ["/dir/./a.txt", "/lists/../watch.txt",
                                         "/pkg/../app.zip", "/q/../up.txt"])
        self.assertTrue(all(r.get("error") is None for r in self.env.requests()))
        self.assertEqual(apps.read(self.path("dir/a.txt")), "dot")
        self.assertEqual(apps.read(self.path("up.txt")), "up")
        # The configured names are read where their downloads wrote them.
        self.assertEqual(apps.read(self.path("from-pkg.txt")), "p")
        self.assertIn("Downloaded file q/../up.txt 2 bytes\n", out)


class SpecialLocalFilesTest(apps.BucketTest):
    """A pipe or a link to an endless device in place of a local file fails
    at once with the file's own message."""

    BUCKET = BUCKET

    def test_pipes_and_devices_instead_of_local_files(self):
        self.env.put_object(BUCKET, "app.zip", apps.zip_bytes({"a.txt": b"a"}))
        self.env.put_object(BUCKET, "watch.txt", "")
        cases = [
            ("$launcher.ini", "panic: $launcher.iniが読めません\n"),
            ("his.json", "panic: unexpected end of JSON input\n"),
            ("watch.txt", "panic: watch.txtが読めません\n"),
        ]
        for name, message in cases:
            for kind in ("fifo", "/dev/zero"):
                with self.subTest(name=name, kind=kind):
                    for f in ("$launcher.ini", "his.json", "watch.txt"):
                        if os.path.lexists(self.path(f)):
                            os.remove(self.path(f))
                    self.app.write("$launcher.ini", apps.config(BUCKET, CMD=""))
                    self.env.reset()
                    self.assertEqual(self.app.run()[0], 0)  # the watch list is current
                    os.remove(self.path(name))
                    if kind == "fifo":
                        os.mkfifo(self.path(name))
                    else:
                        os.symlink(kind, self.path(name))
                    started = time.monotonic()
                    status, out, err = self.app.run(timeout=20)
                    self.assertEqual((status, err), (2, message))
                    self.assertLess(time.monotonic() - started, 10)


if __name__ == "__main__":
    unittest.main()
