"""A watch list of many objects, fetched several at a time, tells and
replaces everything in the list's order; its failures end the run where
checking one object after another would. Shared: WatchTest runs the cases
on the Linux program, windows_test.WindowsWatchTest on launcher.exe."""

import os
import re
import signal
import subprocess
import time
import unittest

import apps

BUCKET = "watch-bucket"
COUNT = 40


def leftovers(root):
    return [os.path.join(d, n) for d, _, names in os.walk(root) for n in names
            if n.startswith(".launcher-") and n.endswith(".part")]


class WatchCases:
    """Needs from the class it is mixed into: self.app, self.env,
    self.publish(key, data), self.run_launcher(faults=...) giving (status,
    out, err), self.start_launcher() giving a running process, self.local(key)
    giving a key's local name as the program prints it, and self.SEP, the
    line separator of its watch lists."""

    KEYS = [f"files/w{i:02}.txt" for i in range(COUNT)]

    def republish(self, key, data):
        time.sleep(1.1)  # the history keeps whole seconds
        self.publish(key, data)

    def publish_all(self, version, size=1000):
        for i, key in enumerate(self.KEYS):
            self.publish(key, self.content(key, version, size))

    @staticmethod
    def content(key, version, size=1000):
        return (f"{key} v{version} ".encode() * size)[:size + version]

    def set_up_watch(self):
        os.makedirs(self.path("files"), exist_ok=True)
        self.publish_all(1)
        self.publish("watch.txt", "".join(k + self.SEP for k in self.KEYS))
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        time.sleep(1.1)
        self.publish_all(2)

    def watch_lines(self, out):
        """The lines from the first watched key on."""
        return out[out.index("skey " + self.KEYS[0]):]

    def expected(self, upto, last=None):
        """What checking the first `upto` keys one after another prints."""
        lines = ""
        for key in self.KEYS[:upto]:
            lines += f"skey {key}\n"
            lines += f"Downloaded file {self.local(key)} {len(self.content(key, 2))} bytes\n"
        return lines + (f"skey {last}\n" if last else "")

    def test_outcomes_in_list_order(self):
        self.set_up_watch()
        history = apps.read(self.path("his.json"))
        # A missing key in the middle: the files before it are new, none
        # after it, and the history is as it was.
        watch = self.KEYS[:20] + ["gone.txt"] + self.KEYS[20:]
        self.republish("watch.txt", "".join(k + self.SEP for k in watch))
        status, out, err = self.run_launcher()
        self.assertEqual(status, 2)
        self.assertTrue(err.startswith("panic: gone.txtがBucketに見つかりません\n"), err)
        self.assertEqual(self.watch_lines(out), self.expected(20, last="gone.txt"))
        for i, key in enumerate(self.KEYS):
            self.assertEqual(apps.read(self.path(key), "rb"), self.content(key, 1 if i >= 20 else 2))
        self.assertEqual(apps.read(self.path("his.json")), history)
        self.assertEqual(leftovers(self.app.app), [])
        # A file that cannot be created in the middle ends the run there.
        self.republish("watch.txt", "".join(k + self.SEP for k in self.KEYS))
        os.chmod(self.path(self.KEYS[30]), 0o444)
        status, out, err = self.run_launcher()
        self.assertEqual(status, 2)
        self.assertTrue(err.startswith(
            f"panic: Failed to create fileopen {self.local(self.KEYS[30])}: "), err)
        self.assertEqual(self.watch_lines(out), self.expected(30, last=self.KEYS[30]))
        for key in self.KEYS[30:]:
            self.assertEqual(apps.read(self.path(key), "rb"), self.content(key, 1))
        self.assertEqual(apps.read(self.path("his.json")), history)
        self.assertEqual(leftovers(self.app.app), [])
        os.chmod(self.path(self.KEYS[30]), 0o644)
        # A download that fails in the middle keeps its old copy; the later
        # ones are done.
        failing = self.KEYS[25]
        self.republish(failing, self.content(failing, 3))
        status, out, err = self.run_launcher(faults=[
            {"path": "^/" + re.escape(failing) + "$", "status": 403, "code": "AccessDenied",
             "times": 10}])
        self.assertEqual((status, err), (0, ""), out)
        lines = self.watch_lines(out)
        self.assertEqual(lines[:lines.index("Failed to download")],
                         self.expected(25) + f"skey {failing}\n")
        self.assertIn(f"skey {failing}\nFailed to download file AccessDenied: injected\n", lines)
        self.assertEqual(re.findall(r"^skey (.*)$", lines, re.M), self.KEYS)
        self.assertEqual(re.findall(r"^Downloaded file (\S+)", lines, re.M),
                         [self.local(k) for k in self.KEYS if k != failing])
        self.assertEqual(apps.read(self.path(failing), "rb"), self.content(failing, 2))  # old
        for key in self.KEYS:
            if key != failing:
                self.assertEqual(apps.read(self.path(key), "rb"), self.content(key, 2))
        # The next run fetches only what failed.
        status, out, err = self.run_launcher()
        self.assertEqual(re.findall(r"^Downloaded file (\S+)", out, re.M), [self.local(failing)])
        self.assertEqual(apps.read(self.path(failing), "rb"), self.content(failing, 3))

    def test_transfers_ahead_of_a_fatal_failure_keep_nothing(self):
        # big.bin is fetched ahead while slow.bin takes its turn; the run
        # then ends at the key whose folder is missing, and what was fetched
        # ahead is removed, not kept for a later run.
        self.publish("slow.bin", os.urandom(20 << 20))
        self.publish("big.bin", os.urandom(40 << 20))
        self.publish("nofolder/x.txt", b"x")
        self.publish("watch.txt", self.SEP.join(["slow.bin", "nofolder/x.txt", "big.bin"]))
        status, out, err = self.run_launcher()
        self.assertEqual(status, 2, out)
        self.assertTrue(err.startswith(
            f"panic: Failed to create fileopen {self.local('nofolder/x.txt')}: "), err)
        self.assertFalse(os.path.exists(self.path("big.bin")))
        self.assertEqual(leftovers(self.app.app), [])
        self.assertFalse(os.path.exists(self.path(".launcher-resume")))

    def test_killed_during_a_concurrent_batch(self):
        self.set_up_watch()
        # One object goes silent mid-body, holding the batch in flight.
        held = self.KEYS[6]
        self.env.reset()
        self.env.faults({"path": "^/" + re.escape(held) + "$", "stall": 100})
        proc = self.start_launcher()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and proc.poll() is None:
            if any(r["path"] == "/" + self.KEYS[12] for r in self.env.requests()):
                break
            time.sleep(0.01)
        # The ones before the held one in place (their turns come first).
        def in_place(key):
            try:
                return apps.read(self.path(key), "rb") == self.content(key, 2)
            except OSError:  # being replaced right now
                return False

        while time.monotonic() < deadline and proc.poll() is None and not all(
                in_place(self.KEYS[i]) for i in range(6)):
            time.sleep(0.05)
        time.sleep(0.2)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        for key in self.KEYS:
            self.assertIn(apps.read(self.path(key), "rb"),
                          (self.content(key, 1), self.content(key, 2)), key)
        for i in range(6):  # before the held one: done
            self.assertEqual(apps.read(self.path(self.KEYS[i]), "rb"),
                             self.content(self.KEYS[i], 2))
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        for key in self.KEYS:
            self.assertEqual(apps.read(self.path(key), "rb"), self.content(key, 2), key)
        self.assertEqual(leftovers(self.app.app), [])


class WatchTest(WatchCases, apps.BucketTest):
    BUCKET = BUCKET
    SEP = "\n"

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
        return self.app.run()

    def start_launcher(self):
        return self.app.start()

    def local(self, key):
        return key

    def path(self, rel):
        return os.path.join(self.app.app, rel)


if __name__ == "__main__":
    unittest.main()
