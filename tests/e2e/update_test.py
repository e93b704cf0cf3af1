"""The update cycle of the real binary: history, change detection, downloads."""

import hashlib
import os
import re
import time
import unittest

import apps
import s3env

BUCKET = "cycle-bucket"
HISTORY_FORM = re.compile(r'^\{("[^"]+":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",?)+\}\n$')


class UpdateCycleTest(apps.BucketTest):
    BUCKET = BUCKET

    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.app.app, "conf"))
        self.publish("app.zip", apps.zip_bytes({"bin/run": (apps.RUN_SCRIPT, 0o755),
                                                 "README": b"sample"}))
        self.publish("watch.txt", "conf/app.ini\r\nwatch.txt\r\napp.zip\r\n")
        self.publish("conf/app.ini", "v1")
        self.app.write("$launcher.ini", apps.config(BUCKET))

    def publish(self, key, data):
        self.env.put_object(BUCKET, key, data)

    def republish(self, key, data):
        # The history keeps whole seconds: a new version must be a second newer.
        time.sleep(1.1)
        self.publish(key, data)

    def run_launcher(self, keep_faults=False, timeout=60):
        if not keep_faults:
            self.env.reset()
        return self.app.run(timeout=timeout)

    def test_first_run_fetches_unpacks_records_and_starts(self):
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        body = out[out.index("skey app.zip"):]
        self.assertRegex(body, r"^skey app.zip\nDownloaded file app.zip \d+ bytes\nnewhis true\n"
                               r"skey watch.txt\nDownloaded file watch.txt 34 bytes\n"
                               r"skey conf/app.ini\nDownloaded file conf/app.ini 2 bytes\n"
                               r"skey watch.txt\nskey app.zip\n$")
        self.assertEqual(apps.read(self.path("conf/app.ini")), "v1")
        self.assertEqual(apps.read(self.path("README")), "sample")
        self.assertEqual(apps.read(self.path("ran.txt")),
                         f"args:first second\nkey:{s3env.ACCESS_KEY}\nproxy:\npwd:{self.app.app}\n")
        history = apps.read(self.path("his.json"))
        self.assertRegex(history, HISTORY_FORM)
        self.assertEqual(re.findall(r'"([^"]+)":', history), ["app.zip", "conf/app.ini",
                                                             "watch.txt"])

    def test_an_application_that_cannot_be_started_is_told(self):
        self.publish("app.zip", apps.zip_bytes({
            "bin/run": (apps.RUN_SCRIPT, 0o755), "bin/plain": (b"#!/bin/sh\n", 0o644),
            "bin/orphan": (b"#!/nonexistent/sh\n", 0o755)}))
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        cases = [("missing-app", "missing-app: not found"),
                 ("./bin/plain x", "./bin/plain: not executable"),
                 ("bin/orphan", "bin/orphan: No such file or directory")]
        for cmd, why in cases:
            with self.subTest(cmd):
                self.app.write("$launcher.ini", apps.config(BUCKET, CMD=cmd))
                status, out, err = self.run_launcher()
                self.assertEqual((status, err), (0, f"cannot start the application: {why}\n"))
                self.assertTrue(out.endswith("skey watch.txt\nskey app.zip\n"), out)

    def test_unchanged_run_fetches_nothing(self):
        self.run_launcher()
        os.remove(self.path("README"))
        status, out, _ = self.run_launcher()
        self.assertEqual(status, 0)
        self.assertNotIn("Downloaded file", out)
        self.assertIn("newhis false\n", out)
        self.assertFalse(os.path.exists(self.path("README")))  # not unpacked again
        self.assertEqual([r["path"] for r in self.env.requests()], ["/"])

    def test_one_changed_object_is_fetched(self):
        self.run_launcher()
        before = apps.read(self.path("his.json"))
        self.republish("conf/app.ini", "v2")
        status, out, _ = self.run_launcher()
        self.assertEqual(status, 0)
        self.assertEqual(re.findall(r"Downloaded file (\S+)", out), ["conf/app.ini"])
        self.assertEqual(apps.read(self.path("conf/app.ini")), "v2")
        after = apps.read(self.path("his.json"))
        self.assertNotEqual(before, after)
        self.assertEqual(before.split('"conf/app.ini"')[0], after.split('"conf/app.ini"')[0])

    def test_missing_key_ends_the_run_and_keeps_the_history(self):
        self.run_launcher()
        before = apps.read(self.path("his.json"))
        self.republish("watch.txt", "conf/app.ini\ngone.txt\nlater.txt\n")
        status, out, err = self.run_launcher()
        self.assertEqual(status, 2)
        self.assertEqual(err, "panic: gone.txtがBucketに見つかりません\n")
        self.assertTrue(out.endswith("skey conf/app.ini\nskey gone.txt\n"), out)
        self.assertEqual(apps.read(self.path("his.json")), before)

    def test_large_and_empty_objects(self):
        big = os.urandom(12 * 1024 * 1024)
        self.publish("big.bin", big)
        self.publish("empty.bin", b"")
        self.publish("watch.txt", "big.bin\nempty.bin\n")
        status, out, _ = self.run_launcher()
        self.assertEqual(status, 0, out)
        self.assertIn("Downloaded file big.bin 12582912 bytes\n", out)
        self.assertIn("Downloaded file empty.bin 0 bytes\n", out)
        self.assertEqual(hashlib.sha256(apps.read(self.path("big.bin"), "rb")).digest(),
                         hashlib.sha256(big).digest())
        self.assertEqual(apps.read(self.path("empty.bin"), "rb"), b"")
        parts = self.env.object_requests("/big.bin")
        self.assertEqual(sorted((r["range"], r["ifMatch"] is not None) for r in parts),
                         [("bytes=0-5242879", False), ("bytes=10485760-15728639", True),
                          ("bytes=5242880-10485759", True)])

    def test_missing_object_prints_the_service_error_and_goes_on(self):
        self.env.faults({"path": "^/conf/app.ini$", "status": 404, "code": "NoSuchKey",
                         "message": "The specified key does not exist."})
        status, out, _ = self.run_launcher(keep_faults=True)
        self.assertEqual(status, 0)
        self.assertRegex(out, r"skey conf/app.ini\nFailed to download file NoSuchKey: The "
                              r"specified key does not exist.\n\tstatus code: 404, request id: "
                              r"REQ\d+\n")
        self.assertFalse(os.path.exists(self.path("conf/app.ini")))
        self.assertNotIn("conf/app.ini", apps.read(self.path("his.json")))

    def test_bucket_in_another_region(self):
        self.env.faults({"path": "^/conf/app.ini$", "status": 301, "code": "PermanentRedirect",
                         "message": "The bucket you are attempting to access must be addressed "
                                    "using the specified endpoint."})
        status, out, _ = self.run_launcher(keep_faults=True)
        self.assertEqual(status, 0)
        self.assertRegex(out, r"skey conf/app.ini\nFailed to download file BucketRegionError: "
                              r"incorrect region, the bucket is not in 'us-east-1' region\n"
                              r"\tstatus code: 301, request id: REQ\d+\n")

    def test_transfer_cut_mid_body_keeps_the_previous_copy(self):
        old = os.urandom(11 * 1024 * 1024)
        self.publish("big.bin", old)
        self.publish("watch.txt", "big.bin\n")
        self.run_launcher()
        before = apps.read(self.path("his.json"))
        self.republish("big.bin", os.urandom(11 * 1024 * 1024))
        self.env.reset()
        self.env.faults({"path": "^/big.bin$", "range": "^bytes=5242880-", "cut": 1000})
        status, out, _ = self.run_launcher(keep_faults=True)
        self.assertEqual(status, 0)
        self.assertIn("skey big.bin\nFailed to download file ", out)
        self.assertEqual(apps.read(self.path("big.bin"), "rb"), old)
        self.assertEqual(apps.read(self.path("his.json")), before)
        # Only the whole parts are kept, for the next run, which continues.
        kept = [f for f in os.listdir(self.app.app) if f.endswith(".part")]
        self.assertEqual([f for f in kept if not f.startswith(".launcher-resume-")], [])
        status, out, _ = self.run_launcher()
        self.assertIn("Downloaded file big.bin 11534336 bytes\n", out)
        self.assertEqual([f for f in os.listdir(self.app.app) if f.endswith(".part")], [])
        self.assertFalse(os.path.exists(self.path(".launcher-resume")))

    def test_answer_that_stalls_mid_body_fails_the_transfer(self):
        # Takes a minute: a transfer that moves no byte for 60 seconds is broken.
        self.env.faults({"path": "^/conf/app.ini$", "stall": 1})
        started = time.monotonic()
        status, out, _ = self.run_launcher(keep_faults=True, timeout=150)
        self.assertEqual(status, 0)
        self.assertRegex(out, r"skey conf/app.ini\nFailed to download file GET "
                              r"\"https://cycle-bucket.s3.amazonaws.com/conf/app.ini\": .+\n")
        self.assertLess(time.monotonic() - started, 120)
        self.assertFalse(os.path.exists(self.path("conf/app.ini")))

    def test_failed_archive_is_not_unpacked(self):
        self.env.faults({"path": "^/app.zip$", "status": 500, "empty": True, "times": 4})
        status, out, _ = self.run_launcher(keep_faults=True)
        self.assertIn("skey app.zip\nFailed to download file 500InternalServerError: 500 "
                      "Internal Server Error\n\tstatus code: 500, request id: ", out)
        self.assertIn("newhis false\n", out)
        self.assertFalse(os.path.exists(self.path("README")))
        self.assertNotIn("app.zip", apps.read(self.path("his.json")))

    def test_read_only_target_ends_the_run_before_its_request(self):
        self.run_launcher()
        os.chmod(self.path("conf/app.ini"), 0o444)
        self.republish("conf/app.ini", "v2")
        status, out, err = self.run_launcher()
        self.assertEqual(status, 2)
        self.assertEqual(err, "panic: Failed to create fileopen conf/app.ini: Permission denied\n")
        self.assertEqual(self.env.object_requests("/conf/app.ini"), [])

    def test_key_below_a_missing_folder_ends_the_run(self):
        self.publish("nodir/x.txt", "x")
        self.publish("watch.txt", "nodir/x.txt\n")
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (2, "panic: Failed to create fileopen nodir/x.txt: No such "
                                            "file or directory\n"))
        self.assertEqual(self.env.object_requests("/nodir/x.txt"), [])
        self.assertFalse(os.path.exists(self.path("his.json")))

    def test_key_leading_outside_is_refused(self):
        listing = ("<ListBucketResult>" + "".join(
            f"<Contents><Key>{k}</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>"
            "</Contents>" for k in ("app.zip", "watch.txt", "../evil.txt")) +
            "</ListBucketResult>")
        self.publish("watch.txt", "../evil.txt\n")
        self.env.faults({"path": "^/$", "body": listing})
        status, out, err = self.run_launcher(keep_faults=True)
        self.assertEqual(status, 2)
        self.assertEqual(err, "panic: Failed to create fileopen ../evil.txt: the path lies "
                              "outside the working directory\n")
        self.assertFalse(os.path.exists(os.path.join(self.app.root, "evil.txt")))

    def test_empty_history_path_ends_the_run_after_the_downloads(self):
        self.app.write("$launcher.ini", apps.config(BUCKET, HIS=""))
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (2, "panic: json が書き込めません\n"))
        self.assertTrue(os.path.exists(self.path("README")))
        self.assertFalse(os.path.exists(self.path("ran.txt")))

    def test_broken_history_ends_the_run_before_the_listing(self):
        self.app.write("his.json", "\ufeff{}")
        status, out, err = self.run_launcher()
        self.assertEqual(err, "panic: invalid character 'ï' looking for beginning of value\n")
        self.assertEqual(self.env.requests(), [])


if __name__ == "__main__":
    unittest.main()
