"""A transfer that stops half-way keeps its whole parts for the next run,
which continues it when the object is still the same; and every object is
checked whole against what the service says of it before it replaces the
old copy. Shared: ResumeTest runs the cases on the Linux program,
windows_test.WindowsResumeTest on launcher.exe."""

import glob
import json
import os
import re
import signal
import subprocess
import time
import unittest

import apps

BUCKET = "resume-bucket"
PART = 5 * 1024 * 1024
SIZE = 9 * PART + 1000  # ten parts; a record after every 32 MiB


def part_range(index):
    return f"^bytes={index * PART}-"


class ResumeCases:
    """Needs from the class it is mixed into: self.app, self.env,
    self.publish(key, data), self.run_launcher(faults=...) giving (status,
    out, err), self.start_launcher() giving a running process, and
    self.path(rel)."""

    def republish(self, data):
        time.sleep(1.1)  # the history keeps whole seconds
        self.publish("big.bin", data)

    def kept(self):
        """What the launcher keeps of unfinished transfers and its leftovers."""
        root = self.app.app
        found = [os.path.relpath(os.path.join(d, n), root) for d, _, names in os.walk(root)
                 for n in names if n.startswith(".launcher-") and n.endswith(".part")]
        folder = os.path.join(root, ".launcher-resume")
        records = [os.path.relpath(p, root) for p in glob.glob(os.path.join(folder, "*"))]
        return sorted(found + (records or ([".launcher-resume"] if os.path.exists(folder) else [])))

    def sent(self):
        """Bytes of big.bin the endpoint sent, and the requests for it."""
        requests = [r for r in self.env.requests() if r["path"] == "/big.bin"]
        return sum(r.get("sent") or 0 for r in requests
                   if (r.get("upstreamStatus") or 0) < 300), requests

    def set_up_object(self):
        """big.bin is installed in its first version; a second is published."""
        self.v1, self.v2 = os.urandom(SIZE), os.urandom(SIZE)
        self.publish("big.bin", self.v1)
        self.publish("watch.txt", "big.bin\n")
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.history = apps.read(self.path("his.json"))
        self.republish(self.v2)

    def assert_untouched(self):
        self.assertEqual(apps.read(self.path("big.bin"), "rb"), self.v1)
        self.assertEqual(apps.read(self.path("his.json")), self.history)

    def assert_installed(self, data, out):
        self.assertIn(f"skey big.bin\nDownloaded file big.bin {SIZE} bytes\n", out)
        self.assertEqual(apps.read(self.path("big.bin"), "rb"), data)
        self.assertEqual(self.kept(), [])
        self.assertNotEqual(apps.read(self.path("his.json")), self.history)

    def test_a_cut_transfer_continues_where_it_stopped(self):
        self.set_up_object()
        status, out, err = self.run_launcher(faults=[
            {"path": "^/big.bin$", "range": part_range(8), "cut": 1000}])
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn("skey big.bin\nFailed to download file ", out)
        self.assert_untouched()
        first_run, _ = self.sent()
        kept = self.kept()
        self.assertEqual(len(kept), 2, kept)  # the file and its record
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.assert_installed(self.v2, out)
        second_run, requests = self.sent()
        # Only what the first run did not have; at most the cut part and
        # the parts in flight beside it.
        self.assertLessEqual(second_run, 5 * PART + 1000, requests)
        self.assertLess(first_run + second_run, SIZE * 1.6)
        self.assertEqual(requests[0]["ifMatch"], requests[-1]["ifMatch"])
        self.assertIsNotNone(requests[0]["ifMatch"])
        # Then nothing more to do.
        status, out, err = self.run_launcher()
        self.assertNotIn("Downloaded file", out)

    def test_a_replaced_object_is_fetched_afresh(self):
        self.set_up_object()
        # Replaced by one of the same size (the kept ETag no longer matches),
        # then by a shorter one: the first part the cut run did not finish
        # lies past its end (416), or, when a part before it was still in
        # flight at the cut, within it (412).
        for size, answers in ((SIZE, (412,)), (3 * PART, (416, 412))):
            with self.subTest(size=size):
                self.run_launcher(faults=[
                    {"path": "^/big.bin$", "range": part_range(8), "cut": 1000}])
                self.assertEqual(len(self.kept()), 2)
                new = os.urandom(size)
                self.republish(new)
                status, out, err = self.run_launcher()
                self.assertEqual((status, err), (0, ""), out)
                self.assertIn(f"skey big.bin\nDownloaded file big.bin {size} bytes\n", out)
                self.assertEqual(apps.read(self.path("big.bin"), "rb"), new)
                self.assertEqual(self.kept(), [])
                sent, requests = self.sent()
                # The kept parts are of another object.
                self.assertIn(requests[0].get("upstreamStatus") or requests[0]["status"],
                              answers)
                self.assertEqual(sent, size)
                self.v2 = os.urandom(SIZE)
                self.republish(self.v2)

    def test_kept_parts_of_an_object_no_longer_wanted_are_removed(self):
        self.set_up_object()
        self.run_launcher(faults=[{"path": "^/big.bin$", "range": part_range(8), "cut": 1000}])
        self.assertEqual(len(self.kept()), 2)
        time.sleep(1.1)
        self.publish("watch.txt", "")
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(self.kept(), [])
        self.assertEqual(apps.read(self.path("big.bin"), "rb"), self.v1)

    def test_killed_at_several_moments(self):
        self.set_up_object()
        # Held at the first part (nothing kept yet), at a middle one and at
        # the last: killed there, then run again.
        for held in (0, 3, 9):
            with self.subTest(held=held):
                if held:
                    self.v2 = os.urandom(SIZE)
                    self.republish(self.v2)
                self.env.reset()
                self.env.faults({"path": "^/big.bin$", "range": part_range(held), "stall": 500})
                proc = self.start_launcher()
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and proc.poll() is None:
                    requests = self.sent()[1]
                    # Every part is asked for; all but the held one come in.
                    if (len({r["range"] for r in requests}) >= (1 if held == 0 else 10) and
                            all(r.get("sent") is not None for r in requests)):
                        break
                    time.sleep(0.05)
                time.sleep(1.5)
                proc.send_signal(signal.SIGKILL)
                proc.wait()
                self.assert_untouched()
                status, out, err = self.run_launcher()
                self.assertEqual((status, err), (0, ""), out)
                self.assert_installed(self.v2, out)
                if held:
                    self.assertLess(self.sent()[0], SIZE)
                self.v1, self.history = self.v2, apps.read(self.path("his.json"))

    def test_objects_are_checked_whole(self):
        self.set_up_object()
        cases = [
            # (what the endpoint says, whether the bytes pass)
            ({"etag": '"0123456789abcdef0123456789abcdef"'}, False),  # a wrong MD5 ETag
            ({"etag": '"9b2cf535f27731c974343645a3985328-10"',
              "checksum": {"algorithm": "CRC64NVME", "value": "AAAAAAAAAAA="}}, False),
            ({"etag": '"9b2cf535f27731c974343645a3985328-10"',
              "checksum": {"algorithm": "SHA256",
                           "value": "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="}}, False),
            ({"etag": '"9b2cf535f27731c974343645a3985328-10"',
              "checksum": {"algorithm": "CRC32", "type": "COMPOSITE",
                           "value": "AAAAAA==-10"}}, True),  # not a check of the whole
        ] + [({"etag": '"9b2cf535f27731c974343645a3985328-10"',
               "checksum": {"algorithm": a}}, True)
             for a in ("CRC64NVME", "CRC32", "CRC32C", "SHA1", "SHA256")]
        for meta, passes in cases:
            with self.subTest(meta=meta):
                self.env.describe_objects({"bucket": self.BUCKET, "key": "big.bin", **meta})
                status, out, err = self.run_launcher()
                self.assertEqual((status, err), (0, ""), out)
                if passes:
                    self.assert_installed(self.v2, out)
                    # Back to the first version for the next case.
                    self.publish("big.bin", self.v1)
                    self.run_launcher()
                    self.assertEqual(apps.read(self.path("big.bin"), "rb"), self.v1)
                    self.history = apps.read(self.path("his.json"))
                    self.republish(self.v2)
                else:
                    self.assertRegex(out, r"skey big.bin\nFailed to download file the object's "
                                          r"bytes do not match its (ETag|\w+ checksum) ")
                    self.assert_untouched()
                    self.assertEqual(self.kept(), [])
                self.env.empty_bucket_descriptions()

    def test_two_launchers_continue_the_same_object(self):
        self.set_up_object()
        self.run_launcher(faults=[{"path": "^/big.bin$", "range": part_range(8), "cut": 1000}])
        self.assertEqual(len(self.kept()), 2)
        self.env.reset()
        procs = [self.start_launcher() for _ in range(2)]
        for proc in procs:
            self.assertEqual(proc.wait(timeout=120), 0)
        self.assertEqual(apps.read(self.path("big.bin"), "rb"), self.v2)
        self.assertEqual(self.kept(), [])
        status, out, err = self.run_launcher()
        self.assertNotIn("Downloaded file", out)


class ResumeTest(ResumeCases, apps.BucketTest):
    BUCKET = BUCKET

    def setUp(self):
        super().setUp()
        self.publish("app.zip", apps.zip_bytes({"a.txt": b"a"}))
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
