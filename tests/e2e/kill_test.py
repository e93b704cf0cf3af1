"""Kills at random moments (from a fixed seed) while a renewed archive is
fetched and unpacked, whole or by its changed entries, and while a big object
is fetched and continued: every file is wholly old or wholly new after each
kill, a kept transfer's record names only parts its file holds, and the next
run completes with nothing left behind. Shared: KillTest runs the cases on
the Linux program, windows_test.WindowsKillTest on launcher.exe.

LAUNCHER_KILL_ROUNDS sets the rounds of each loop (3 by default)."""

import io
import json
import os
import random
import signal
import time
import unittest
import zipfile

import apps

BUCKET = "kill-bucket"
ROUNDS = int(os.environ.get("LAUNCHER_KILL_ROUNDS", "3"))
ENTRIES = 400
PART = 5 * 1024 * 1024
BIG = 16 * PART + 12345  # a record after every 32 MiB of parts


def leftovers(root):
    return [os.path.join(d, n) for d, _, names in os.walk(root) for n in names
            if n.startswith(".launcher-")]


class KillCases:
    """Needs from the class it is mixed into: self.app, self.env,
    self.publish(key, data), self.run_launcher() giving (status, out, err),
    self.start_launcher() giving a running process, and self.path(rel)."""

    def kill_at(self, seconds):
        proc = self.start_launcher()
        time.sleep(seconds)
        proc.send_signal(signal.SIGKILL)
        proc.wait()

    def timed_run(self):
        start = time.monotonic()
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        return time.monotonic() - start

    @staticmethod
    def archive(files):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            for name in sorted(files):
                z.writestr(zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0)), files[name])
        return buf.getvalue()

    def test_killed_while_the_archive_is_renewed(self):
        rng = random.Random(22)
        names = [f"d{i % 8}/f{i:04}.bin" for i in range(ENTRIES)]
        for d in range(8):
            os.makedirs(self.path(f"d{d}"), exist_ok=True)
        files = {n: rng.randbytes(rng.randrange(2000, 20000)) for n in names}
        zipped = self.archive(files)
        self.publish("app.zip", zipped)
        took = self.timed_run()
        for r in range(1, ROUNDS * 2 + 1):
            # Odd rounds change 1% of the entries (the delta), even ones all.
            changed = rng.sample(names, 4) if r % 2 else names
            new = dict(files)
            for n in changed:
                new[n] = f"{n} round {r} ".encode() * rng.randrange(100, 1000)
            new_zipped = self.archive(new)
            time.sleep(1.1)  # the history keeps whole seconds
            self.publish("app.zip", new_zipped)
            moment = rng.uniform(0, took * 1.2)
            with self.subTest(round=r, moment=round(moment, 3)):
                history = apps.read(self.path("his.json"))
                self.kill_at(moment)
                self.assertIn(apps.read(self.path("app.zip"), "rb"), (zipped, new_zipped))
                for n in names:
                    self.assertTrue(os.path.exists(self.path(n)), f"{n} missing")
                    self.assertIn(apps.read(self.path(n), "rb"), (files[n], new[n]), n)
                if apps.read(self.path("his.json")) != history:
                    json.loads(apps.read(self.path("his.json")))
                took = self.timed_run()
                for n in names:
                    self.assertEqual(apps.read(self.path(n), "rb"), new[n], n)
                self.assertEqual(leftovers(self.app.app), [])
            files, zipped = new, new_zipped

    def assert_records_true(self, data):
        """Every kept transfer's record names only parts its file holds. A
        record may outlive its file by an instant: killed after the finished
        file was put in place and before its record went, the record names
        no file, and the next run removes it."""
        folder = self.path(".launcher-resume")
        for name in os.listdir(folder) if os.path.isdir(folder) else []:
            record = json.loads(apps.read(os.path.join(folder, name)))
            kept_path = self.path(record["file"].replace("\\", "/"))
            if not os.path.exists(kept_path):
                self.assertEqual(apps.read(self.path("big.bin"), "rb"), data)
                continue
            kept = apps.read(kept_path, "rb")
            bits = bin(int(record["done"], 16))[2:].zfill(len(record["done"]) * 4)
            for i, bit in enumerate(bits[:(record["size"] + PART - 1) // PART]):
                if bit == "1":
                    self.assertEqual(kept[i * PART:(i + 1) * PART], data[i * PART:(i + 1) * PART],
                                     f"part {i}")

    def test_killed_while_a_transfer_is_continued(self):
        rng = random.Random(23)
        old = os.urandom(BIG)
        self.publish("big.bin", old)
        self.publish("watch.txt", "big.bin\n")
        took = self.timed_run()
        new = os.urandom(BIG)
        time.sleep(1.1)
        self.publish("big.bin", new)
        for r in range(ROUNDS):
            moment = rng.uniform(took * 0.2, took * 1.1)
            with self.subTest(round=r, moment=round(moment, 3)):
                self.kill_at(moment)
                self.assertIn(apps.read(self.path("big.bin"), "rb"), (old, new))
                self.assert_records_true(new)
        self.timed_run()
        self.assertEqual(apps.read(self.path("big.bin"), "rb"), new)
        self.assertEqual(leftovers(self.app.app), [])


class KillTest(KillCases, apps.BucketTest):
    BUCKET = BUCKET

    def setUp(self):
        super().setUp()
        self.publish("watch.txt", "")
        self.publish("app.zip", self.archive({"a.txt": b"a"}))
        self.app.write("$launcher.ini", apps.config(BUCKET, CMD=""))

    def publish(self, key, data):
        self.env.put_object(BUCKET, key, data)

    def run_launcher(self):
        self.env.reset()
        return self.app.run(timeout=120)

    def start_launcher(self):
        return self.app.start()


if __name__ == "__main__":
    unittest.main()
