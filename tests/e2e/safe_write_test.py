"""What failed, full-disk and killed runs leave behind: every file old or new
and whole, no temporary file after the next run, links and modes kept."""

import hashlib
import os
import signal
import stat
import time
import unittest

import apps
import s3env

BUCKET = "safe-bucket"
MIB = 1024 * 1024


def digest(data):
    return None if data is None else hashlib.sha256(data).hexdigest()[:16]


def file_digest(path):
    """A short digest of the file's bytes, None when there is no file."""
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return digest(f.read())


def leftovers(root):
    """The launcher's temporary files anywhere below `root`."""
    return [os.path.join(d, n) for d, _, names in os.walk(root) for n in names
            if n.startswith(".launcher-") and n.endswith(".part")]


def fill_disk(folder, leave):
    """Fills the file system of `folder` until `leave` bytes are free."""
    filler = os.path.join(folder, "filler")
    st = os.statvfs(folder)
    size = max(st.f_bavail * st.f_frsize - leave, 0)
    with open(filler, "wb") as f:
        f.write(b"\0" * size)
    return filler


class SafeWriteTest(apps.BucketTest):
    BUCKET = BUCKET
    TMPFS = None  # a size: the application folder lives on a tmpfs of that size

    def setUp(self):
        super().setUp()
        if self.TMPFS:
            self.app.mount_tmpfs(self.TMPFS)
        self.app.write("$launcher.ini", apps.config(BUCKET, CMD="bin/run"))
        self.app.write("bin/run", apps.RUN_SCRIPT.decode())
        os.chmod(self.path("bin/run"), 0o755)

    def publish(self, key, data):
        self.env.put_object(BUCKET, key, data)

    def republish(self, key, data):
        time.sleep(1.1)  # the history keeps whole seconds
        self.publish(key, data)

    def run_launcher(self, **kw):
        self.env.reset()
        return self.app.run(**kw)


class FullDiskTest(SafeWriteTest):
    # The launcher itself (about 20 MB with its debug information) lives
    # there too; each case fills the disk to the room it wants, and the
    # recovering run needs the room of a whole archive besides.
    TMPFS = "64m"

    def test_full_disk_keeps_old_files_and_the_next_run_recovers(self):
        old = {"app.txt": b"old app", "lib/data.bin": os.urandom(2 * MIB)}
        new = {"app.txt": b"new app", "lib/data.bin": os.urandom(3 * MIB),
               "lib/more.bin": os.urandom(3 * MIB)}
        # The archive is stored, so the space its unpacking needs is known.
        self.publish("app.zip", apps.zip_bytes(old, apps.zipfile.ZIP_STORED))
        self.publish("watch.txt", "big.bin\n")
        self.publish("big.bin", os.urandom(MIB))
        self.assertEqual(self.run_launcher()[0], 0)
        history = apps.read(self.path("his.json"))
        cases = [  # what fills up, how much room is left, and what the run says
            ("download", lambda: self.republish("big.bin", os.urandom(6 * MIB)), 4 * MIB,
             "Failed to download file write big.bin: No space left on device"),
            ("extraction", lambda: self.republish("app.zip", apps.zip_bytes(
                new, apps.zipfile.ZIP_STORED)), 10 * MIB,
             "panic: write lib/more.bin: No space left on device"),
        ]
        # Room for the new archive (the old one is freed when it is replaced)
        # and data.bin, not for more.bin.
        cases[1] = cases[1][:2] + (7 * MIB + MIB // 2,) + cases[1][3:]
        for name, change, room, message in cases:
            with self.subTest(name):
                change()
                filler = fill_disk(self.app.app, room)
                status, out, err = self.run_launcher()
                self.assertIn(message, out + err)
                self.assertEqual(apps.read(self.path("his.json")), history)
                for rel, data in new.items():  # wholly old (or absent) or wholly new
                    self.assertIn(file_digest(self.path(rel)),
                                  (digest(old.get(rel)), digest(data)), rel)
                self.assertEqual(leftovers(self.app.app), [])
                os.remove(filler)
                status, out, err = self.run_launcher()
                self.assertEqual((status, err), (0, ""), out)
                self.assertEqual(leftovers(self.app.app), [])
                history = apps.read(self.path("his.json"))
        for rel, data in new.items():
            self.assertEqual(file_digest(self.path(rel)), digest(data), rel)

    def test_full_disk_at_the_history_write(self):
        self.publish("app.zip", apps.zip_bytes({"a.txt": b"a"}))
        self.publish("watch.txt", "empty.bin\n")
        self.publish("empty.bin", b"")
        self.assertEqual(self.run_launcher()[0], 0)
        history = apps.read(self.path("his.json"))
        self.republish("empty.bin", b"")  # only its time changes: nothing but the history grows
        filler = fill_disk(self.app.app, 0)
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (2, "panic: json が書き込めません\n"))
        self.assertEqual(apps.read(self.path("his.json")), history)
        self.assertEqual(leftovers(self.app.app), [])
        os.remove(filler)
        self.assertEqual(self.run_launcher()[0], 0)
        self.assertNotEqual(apps.read(self.path("his.json")), history)

    def test_unchanged_run_starts_the_application_on_a_full_disk(self):
        self.publish("app.zip", apps.zip_bytes({"a.txt": b"a"}))
        self.publish("watch.txt", "")
        self.assertEqual(self.run_launcher()[0], 0)
        os.remove(self.path("ran.txt"))
        before = {n: os.stat(self.path(n)).st_mtime_ns for n in ("his.json", "a.txt", "app.zip")}
        fill_disk(self.app.app, 0)
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""))
        self.assertEqual({n: os.stat(self.path(n)).st_mtime_ns for n in before}, before)
        self.assertIn("newhis false\n", out)
        # Started: its script could still make (if not fill) its file.
        self.assertTrue(os.path.exists(self.path("ran.txt")))


class KillTest(SafeWriteTest):
    def assert_whole(self, expected):
        for rel, choices in expected.items():
            self.assertIn(file_digest(self.path(rel)), [digest(c) for c in choices], rel)

    def kill_while(self, ready, delay_ms=0, limit=30):
        """Starts the launcher, waits until `ready()` holds (and `delay_ms`
        more), then kills it."""
        proc = self.app.start()
        deadline = time.monotonic() + limit
        while not ready() and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.002)
        time.sleep(delay_ms / 1000)
        proc.send_signal(signal.SIGKILL)
        proc.wait()

    def test_killed_download_leaves_the_old_file_and_no_leftover(self):
        old, new = os.urandom(16 * MIB), os.urandom(16 * MIB)
        self.publish("app.zip", apps.zip_bytes({"a.txt": b"a"}))
        self.publish("watch.txt", "big.bin\n")
        self.publish("big.bin", old)
        self.assertEqual(self.run_launcher()[0], 0)
        self.republish("big.bin", new)
        # Moments of the transfer: its file made, some parts in, all parts in
        # but the last one held back.
        moments = [(0, "^bytes=0-"), (1, "^bytes=10485760-"), (200000, "^bytes=15728640-")]
        for stall_after, part in moments:
            with self.subTest(part=part):
                self.env.reset()
                self.env.faults({"path": "^/big.bin$", "range": part, "stall": stall_after})
                self.kill_while(lambda: any(r["range"] and r["range"].startswith(part[1:])
                                            for r in self.env.object_requests("/big.bin"))
                                and leftovers(self.app.app))
                self.assert_whole({"big.bin": (old,)})
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.assert_whole({"big.bin": (new,)})
        self.assertEqual(leftovers(self.app.app), [])

    def test_killed_extraction_leaves_every_file_whole(self):
        names = [f"d{i % 7}/f{i}.bin" for i in range(60)]
        old = {n: os.urandom(64 * 1024) for n in names}
        new = {n: os.urandom(600 * 1024) for n in names}
        self.publish("watch.txt", "")
        self.publish("app.zip", apps.zip_bytes(old))
        self.assertEqual(self.run_launcher()[0], 0)
        archive = apps.zip_bytes(new)
        self.republish("app.zip", archive)

        def extraction_begun():
            with open(self.path(names[0]), "rb") as f:
                return f.read() == new[names[0]]

        for delay_ms in (0, 5, 15, 40):  # bounded: four kills at spread moments
            with self.subTest(delay_ms=delay_ms):
                self.kill_while(extraction_begun, delay_ms=delay_ms)
                self.assert_whole({n: (old[n], new[n]) for n in names})
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.assert_whole({n: (new[n],) for n in names})
        self.assertEqual(leftovers(self.app.app), [])


class KeepsSetUpTest(SafeWriteTest):
    def test_modes_and_links_survive_an_update(self):
        shared = os.path.join(self.app.root, "shared")
        os.makedirs(shared)
        self.publish("app.zip", apps.zip_bytes({"a.txt": b"a"}))
        self.publish("watch.txt", "tool.sh\n")
        self.publish("tool.sh", "#!/bin/sh\necho v1\n")
        self.assertEqual(self.run_launcher()[0], 0)
        os.chmod(self.path("tool.sh"), 0o750)
        # The history is a link to a shared place.
        os.rename(self.path("his.json"), os.path.join(shared, "his.json"))
        os.symlink("../shared/his.json", self.path("his.json"))
        self.republish("tool.sh", "#!/bin/sh\necho v2\n")
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(apps.read(self.path("tool.sh")), "#!/bin/sh\necho v2\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.path("tool.sh")).st_mode), 0o750)
        self.assertTrue(os.path.islink(self.path("his.json")))
        self.assertIn('"tool.sh"', apps.read(os.path.join(shared, "his.json")))
        self.assertEqual(leftovers(self.app.root), [])

    def test_archive_can_replace_the_running_launcher(self):
        with open(self.app.exe, "rb") as f:
            me = f.read()
        marker = b"\n# replaced by the update\n"
        self.publish("app.zip", apps.zip_bytes({"bin/launcher": (me + marker, 0o755),
                                                "a.txt": b"a"}))
        self.publish("watch.txt", "")
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.assertTrue(apps.read(self.app.exe, "rb").endswith(marker))
        self.assertEqual(apps.read(self.path("a.txt")), "a")
        self.assertEqual(self.run_launcher()[0], 0)  # the new copy runs

    def test_started_program_sees_only_its_standard_streams(self):
        # ls, a child of the shell, lists the shell's descriptors.
        self.app.write("bin/run", "#!/bin/sh\nls -l /proc/$$/fd > fds.txt\nexit 0\n")
        self.publish("app.zip", apps.zip_bytes({"a.txt": b"a"}))
        self.publish("watch.txt", "big.bin\n")
        self.publish("big.bin", os.urandom(11 * MIB))  # parts through several connections
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        fds = dict(line.split()[-3::2] for line in apps.read(self.path("fds.txt")).splitlines()
                   if " -> " in line)
        self.assertEqual((fds["0"], fds["2"]), ("/dev/null", "/dev/null"))
        # Beyond those, only what the shell opened itself: its script, and
        # its saved copy of standard output while fds.txt stands in for it.
        own = {self.path("bin/run"), "/dev/null", self.path("fds.txt")}
        self.assertLessEqual(set(fds.values()), own, fds)


if __name__ == "__main__":
    unittest.main()
