"""The launcher against a second, real S3 implementation (Ceph's object
gateway, ceph_gateway.py) named by ENDPOINT: the update cycle, a ranged
download, the archive delta, and a killed transfer continued."""

import glob
import os
import random
import signal
import subprocess
import time
import unittest

import apps
import ceph_gateway
import s3env
from harness import AppFolder

PART = 5 * 1024 * 1024


def asked_bytes(ranges, size):
    """How many bytes the Range headers `ranges` ask of an object of `size`."""
    total = 0
    for r in ranges:
        first, last = r[len("bytes="):].split("-")
        total += int(last) if not first else min(int(last), size - 1) - int(first) + 1
    return total


def tree(seed, changed=False):
    """An application folder's files: forty small ones and a 6 MiB one."""
    rng = random.Random(seed)
    files = {f"d{i % 3}/f{i:02}.dat": rng.randbytes(rng.randrange(20000, 60000))
             for i in range(40)}
    files["big.dat"] = random.Random(3).randbytes(6 * 1024 * 1024)
    if changed:
        files["d0/f00.dat"] = b"changed " * 3000
        files["d2/new.dat"] = b"added " * 1000
    return files


@unittest.skipUnless(ceph_gateway.available(), "radosgw is not installed")
class CephGatewayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = s3env.environment()
        cls.gateway = ceph_gateway.CephGateway.start(cls.env)
        # What the closing notes and the README quote.
        print(f"\nthe gateway started in {cls.gateway.start_seconds:.1f} s")

    def setUp(self):
        self.app = AppFolder()
        self.addCleanup(self.app.cleanup)

    def path(self, rel):
        return os.path.join(self.app.app, rel)

    def configure(self, bucket):
        self.bucket = bucket
        self.gateway.create_bucket(bucket)
        self.app.write("$launcher.ini", apps.config(bucket, CMD="", ENDPOINT=ceph_gateway.ENDPOINT))

    def run_launcher(self):
        mark = self.gateway.log_mark()
        status, out, err = self.app.run()
        self.assertEqual((status, err), (0, ""), out)
        return out, lambda key: self.gateway.ranges(f"/{self.bucket}/{key}", mark)

    def test_update_cycle_ranged_download_and_archive_delta(self):
        self.configure("ceph-cycle")
        big = os.urandom(2 * PART + 1000)
        v1 = apps.zip_bytes(tree(1))
        self.gateway.put_objects(self.bucket, {"app.zip": v1, "watch.txt": b"big.bin\n",
                                               "big.bin": big})
        out, ranges = self.run_launcher()
        self.assertIn(f"Downloaded file big.bin {len(big)} bytes\n", out)
        self.assertEqual(apps.read(self.path("big.bin"), "rb"), big)
        self.assertEqual(apps.read(self.path("d1/f01.dat"), "rb"), tree(1)["d1/f01.dat"])
        self.assertEqual(sorted(ranges("big.bin")),
                         sorted(f"bytes={i * PART}-{(i + 1) * PART - 1}" for i in range(3)))

        out, ranges = self.run_launcher()  # nothing changed: nothing fetched
        self.assertNotIn("Downloaded file", out)
        self.assertEqual((ranges("app.zip"), ranges("big.bin")), ([], []))

        time.sleep(1.1)  # the history keeps whole seconds
        v2 = apps.zip_bytes(tree(1, changed=True))
        self.gateway.put_objects(self.bucket, {"app.zip": v2})
        out, ranges = self.run_launcher()
        self.assertIn(f"skey app.zip\nDownloaded file app.zip {len(v2)} bytes\nnewhis true\n", out)
        self.assertEqual(apps.read(self.path("app.zip"), "rb"), v2)
        self.assertEqual(apps.read(self.path("d2/new.dat"), "rb"), b"added " * 1000)
        asked = ranges("app.zip")
        self.assertEqual(asked[0], "bytes=-65558")
        self.assertLess(asked_bytes(asked, len(v2)), len(v2) * 0.2, asked)

    def test_a_killed_transfer_continues_where_it_stopped(self):
        self.configure("ceph-resume")
        self.gateway.put_objects(self.bucket, {"app.zip": apps.zip_bytes({"a": b"a"}),
                                               "watch.txt": b"big.bin\n", "big.bin": b"v1"})
        self.run_launcher()
        time.sleep(1.1)  # the history keeps whole seconds
        big = os.urandom(10 * PART)  # a record of the transfer after every 32 MiB
        self.gateway.put_objects(self.bucket, {"big.bin": big})
        # Loopback at 400 Mbit/s, so that the kill lands mid-transfer.
        subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "400mbit",
                        "burst", "256kb", "latency", "50ms"], check=True)
        shaped = True
        try:
            proc = self.app.start()
            deadline = time.monotonic() + 60
            while (time.monotonic() < deadline and proc.poll() is None and
                   not glob.glob(self.path(".launcher-resume/*"))):
                time.sleep(0.02)
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            self.assertTrue(glob.glob(self.path(".launcher-resume/*")), "no record was kept")
            subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=True)
            shaped = False
            out, ranges = self.run_launcher()
        finally:
            if shaped:
                subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=False)
        self.assertIn(f"Downloaded file big.bin {len(big)} bytes\n", out)
        self.assertEqual(apps.read(self.path("big.bin"), "rb"), big)
        asked = ranges("big.bin")
        self.assertNotIn(f"bytes=0-{PART - 1}", asked)
        self.assertLessEqual(asked_bytes(asked, len(big)), len(big) - 6 * PART, asked)


if __name__ == "__main__":
    unittest.main()
