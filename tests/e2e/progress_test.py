"""A person at a terminal sees how far a long transfer is: a status line on
standard error, redrawn in place and erased when the work ends, so that the
final screen holds exactly what a redirected run writes. Shown inside tmux,
with the object's answers held to a slow rate."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import apps
import s3env

BUCKET = "progress-bucket"
SIZE = 20 * 1024 * 1024


class ProgressTest(apps.BucketTest):
    BUCKET = BUCKET

    def setUp(self):
        super().setUp()
        self.publish("app.zip", apps.zip_bytes({"a.txt": b"a"}))
        self.publish("watch.txt", "big.bin\n")
        self.big = os.urandom(SIZE)
        self.publish("big.bin", self.big)
        self.app.write("$launcher.ini", apps.config(BUCKET, CMD=""))
        self.tmp = tempfile.mkdtemp(prefix="launcher_tty.")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.socket = os.path.join(self.tmp, "tmux")

    def publish(self, key, data):
        self.env.put_object(BUCKET, key, data)

    def slow(self):
        self.env.reset()
        self.env.faults({"path": "^/big.bin$", "rate": 2 * 1024 * 1024, "times": 20})

    def forget(self):
        """Back to the state before the first run."""
        for rel in ("his.json", "big.bin", "app.zip", "a.txt"):
            if os.path.exists(self.path(rel)):
                os.remove(self.path(rel))

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args], check=True,
                              capture_output=True, text=True).stdout

    def run_in_terminal(self, env=None, redirect="", interrupt=False):
        """Runs the launcher in a terminal of 150 columns; returns the bytes
        the terminal received, the final screen and what it saw meanwhile.
        A variable of `env` set to None is not set. With `interrupt`, Ctrl-C
        is pressed once the status line shows."""
        raw = os.path.join(self.tmp, "raw.log")
        if os.path.exists(raw):
            os.remove(raw)
        variables = {"PATH": "/usr/bin:/bin", "HOME": self.app.root,
                     "AWS_EC2_METADATA_DISABLED": "true", "TERM": "screen"}
        variables.update(env or {})
        variables = {k: v for k, v in variables.items() if v is not None}
        command = ("read go; exec env -i " +
                   " ".join(f"'{k}={v}'" for k, v in variables.items()) +
                   f" '{self.app.exe}' {redirect}")
        self.tmux("new-session", "-d", "-x", "150", "-y", "50", "-c", self.app.root,
                  "sh", "-c", command)
        self.addCleanup(subprocess.run, ["tmux", "-S", self.socket, "kill-server"],
                        capture_output=True)
        self.tmux("set-option", "-g", "remain-on-exit", "on")
        self.tmux("pipe-pane", "-o", f"cat >> '{raw}'")
        self.tmux("send-keys", "Enter")
        seen = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.tmux("list-panes", "-F", "#{pane_dead}").strip() == "1":
                break
            seen.append(self.tmux("capture-pane", "-p"))
            if interrupt and "left" in seen[-1]:
                self.tmux("send-keys", "C-c")
                interrupt = False
            time.sleep(0.2)
        screen = self.tmux("capture-pane", "-p", "-J", "-S", "-")
        self.tmux("kill-server")
        lines = [line for line in screen.split("\n") if not line.startswith("Pane is dead")]
        while lines and not lines[-1].strip():
            lines.pop()
        while lines and not lines[0].strip():  # the Enter that started it
            lines.pop(0)
        time.sleep(0.2)
        return apps.read(raw, "rb"), "\n".join(lines) + "\n", seen

    def test_a_long_transfer_shows_how_far_it_is(self):
        self.slow()
        raw, screen, seen = self.run_in_terminal()
        # While it ran: the key, a share, the bytes of all, a rate, the time left.
        status = [line for shot in seen for line in shot.split("\n") if "%" in line]
        self.assertTrue(any(line.startswith("big.bin  ") and " of 21.0 MB  " in line and
                            "/s" in line and "left" in line for line in status), seen[-5:])
        self.assertIn(b"\r", raw)
        self.assertIn(b"\x1b[K", raw)
        self.assertEqual(apps.read(self.path("big.bin"), "rb"), self.big)
        # The final screen is what a redirected run writes.
        self.forget()
        self.slow()
        status, out, err = self.app.run()
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(screen, out)

    def test_a_panic_stands_on_its_own_lines(self):
        self.publish("nofolder/x.txt", b"x")
        self.publish("watch.txt", "big.bin\nnofolder/x.txt\n")
        self.slow()
        raw, screen, _ = self.run_in_terminal()
        self.assertIn(b"\x1b[K", raw)
        self.forget()
        self.slow()
        status, out, err = self.app.run()
        self.assertEqual(status, 2)
        self.assertTrue(err.startswith("panic: Failed to create fileopen nofolder/x.txt"), err)
        self.assertEqual(screen, out + err)

    def test_nothing_changes_unless_standard_error_is_a_terminal(self):
        for name, env, redirect in (("LAUNCHER_PROGRESS=0", {"LAUNCHER_PROGRESS": "0"}, ""),
                                    ("TERM=dumb", {"TERM": "dumb"}, ""),
                                    ("no TERM", {"TERM": None}, ""),
                                    ("standard error to a file", None,
                                     f"2>'{self.tmp}/err.txt'")):
            with self.subTest(name):
                self.forget()
                self.slow()
                raw, screen, _ = self.run_in_terminal(env, redirect)
                self.assertNotIn(b"\x1b[K", raw)
                self.assertNotIn(b"\r", raw.replace(b"\r\n", b""))
                self.assertNotIn(b"%", raw)
                self.assertIn("Downloaded file big.bin", screen)
                if redirect:
                    self.assertEqual(apps.read(os.path.join(self.tmp, "err.txt"), "rb"), b"")

    def test_ctrl_c_leaves_no_line_behind(self):
        self.slow()
        raw, screen, seen = self.run_in_terminal(interrupt=True)
        self.assertTrue(any("left" in shot for shot in seen), seen[-3:])
        # The last thing the status line did was erase itself, and the
        # screen holds only the program's own lines.
        last_draw = raw.rindex(b"left\x1b[K")
        self.assertIn(b"\r\x1b[K", raw[last_draw + 1:])
        self.assertNotIn("left", screen)
        self.assertNotIn("%", screen)
        self.assertTrue(screen.endswith("skey big.bin\n"), screen)
        self.assertFalse(os.path.exists(self.path("big.bin")))


if __name__ == "__main__":
    unittest.main()
