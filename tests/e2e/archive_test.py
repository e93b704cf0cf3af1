"""Archive extraction by the real binary, on archives made by several tools."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest
import zipfile

import apps
import s3env

BUCKET = "zip-bucket"


def source_tree(root):
    """A small application tree: scripts, text, random bytes, empty files and folders."""
    files = {
        "bin/tool": (b"#!/bin/sh\necho tool\n", 0o755),
        "data/text.txt": (b"compressible line of text\n" * 8000, 0o644),
        "data/random.bin": (os.urandom(300 * 1024), 0o600),
        "empty.txt": (b"", 0o644),
        "nested/deep/dir/file.txt": ("日本語のファイル\n".encode(), 0o644),
    }
    for name, (data, mode) in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
    os.makedirs(os.path.join(root, "emptydir"))
    return files


def python_zip(src, out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for base, dirs, names in os.walk(src):
            for d in dirs:
                z.write(os.path.join(base, d), os.path.relpath(os.path.join(base, d), src) + "/")
            for n in names:
                z.write(os.path.join(base, n), os.path.relpath(os.path.join(base, n), src))


# How each tool packs the folder `src` into the archive `out`.
TOOLS = {
    "info-zip": lambda src, out: subprocess.run(["zip", "-qr", out, "."], cwd=src, check=True),
    "info-zip zip64": lambda src, out: subprocess.run(["zip", "-qr", "-fz", out, "."], cwd=src,
                                                      check=True),
    "info-zip streamed": lambda src, out: subprocess.run(
        f"zip -qr - . > '{out}'", shell=True, cwd=src, check=True),
    "7z": lambda src, out: subprocess.run(["7z", "a", "-tzip", "-bd", "-bso0", out, "."], cwd=src,
                                          check=True),
    "bsdtar": lambda src, out: subprocess.run(["bsdtar", "--format", "zip", "-cf", out, "."],
                                              cwd=src, check=True),
    "python": python_zip,
}


class ArchiveTest(apps.BucketTest):
    BUCKET = BUCKET

    def setUp(self):
        super().setUp()
        self.env.put_object(BUCKET, "watch.txt", "")

    def run_with(self, archive, env=None, **settings):
        self.env.put_object(BUCKET, "app.zip", archive)
        self.app.write("$launcher.ini", apps.config(BUCKET, CMD="", **settings))
        return self.app.run(env=env)

    def test_archives_from_several_tools(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        src = os.path.join(work, "src")
        files = source_tree(src)
        for tool, pack in TOOLS.items():
            with self.subTest(tool):
                out = os.path.join(self.app.app, tool.replace(" ", "-") + ".zip")
                pack(src, out)
                status, stdout, err = self.run_with(s3env.EMPTY_ZIP,
                                                    UNZIP=os.path.basename(out))
                self.assertEqual((status, err), (0, ""), stdout)
                for name, (data, mode) in files.items():
                    with open(self.path(name), "rb") as f:
                        self.assertEqual(f.read(), data, name)
                self.assertTrue(os.access(self.path("bin/tool"), os.X_OK))
                self.assertTrue(os.path.isdir(self.path("emptydir")))
                for name in files:
                    os.remove(self.path(name))

    def test_corrupt_archive_ends_the_run_without_history(self):
        good = apps.zip_bytes({"a.txt": b"first", "b.txt": b"second " * 100}, zipfile.ZIP_STORED)
        corrupt = bytearray(good)
        corrupt[corrupt.index(b"second")] ^= 0x20
        self.app.write("b.txt", "old")
        status, out, err = self.run_with(bytes(corrupt))
        self.assertEqual((status, err), (2, "panic: zip: checksum error\n"))
        self.assertIn("newhis true\n", out)
        self.assertFalse(os.path.exists(self.path("his.json")))
        self.assertEqual(apps.read(self.path("a.txt"), "rb"), b"first")
        self.assertEqual(apps.read(self.path("b.txt")), "old")  # the failing entry stays old
        self.assertEqual(sorted(os.listdir(self.app.app)), ["$launcher.ini", "a.txt", "app.zip",
                                                            "b.txt", "bin"])

    def test_entry_leading_outside_is_refused(self):
        archive = apps.zip_bytes({"ok.txt": b"ok", "../escape.txt": b"evil"})
        status, out, err = self.run_with(archive)
        self.assertEqual(status, 2)
        self.assertIn("../escape.txt", err)
        self.assertTrue(err.startswith("panic: "))
        self.assertEqual(apps.read(self.path("ok.txt")), "ok")
        self.assertFalse(os.path.exists(os.path.join(self.app.root, "escape.txt")))

    def test_names_windows_refuses_are_ordinary_here(self):
        # launcher.exe refuses these (windows_test); here they are files.
        from windows_test import REFUSED_NAMES
        names = [n for n, _ in REFUSED_NAMES]
        archive = apps.zip_bytes({n: n.encode() for n in names})
        status, out, err = self.run_with(archive)
        self.assertEqual((status, err), (0, ""), out)
        for n in names:
            self.assertEqual(apps.read(self.path(n)), n)
        # As keys, too, wherever their folder exists.
        os.remove(self.path("1:x"))
        for n in names:
            self.env.put_object(BUCKET, "keys/" + n, "key " + n)
        time.sleep(1.1)  # the history keeps whole seconds
        self.env.put_object(BUCKET, "watch.txt", "".join(f"keys/{n}\n" for n in names))
        os.makedirs(self.path("keys/conf"))
        status, out, err = self.app.run()
        self.assertEqual((status, err), (0, ""), out)
        for n in names:
            self.assertEqual(apps.read(self.path("keys/" + n)), "key " + n)

    def test_unzip_archive_is_unpacked_on_every_run(self):
        with open(self.path("extra.zip"), "wb") as f:
            f.write(apps.zip_bytes({"extra/data.txt": b"extra"}))
        self.run_with(apps.zip_bytes({"app.txt": b"app"}), UNZIP="extra.zip")
        os.remove(self.path("app.txt"))
        os.remove(self.path("extra/data.txt"))
        self.env.reset()
        status, out, _ = self.app.run()
        self.assertEqual(status, 0)
        self.assertIn("newhis false\n", out)
        self.assertFalse(os.path.exists(self.path("app.txt")))
        self.assertEqual(apps.read(self.path("extra/data.txt")), "extra")

    def test_missing_unzip_archive_ends_the_run(self):
        status, _, err = self.run_with(s3env.EMPTY_ZIP, UNZIP="nothere.zip")
        self.assertEqual((status, err),
                         (2, "panic: open nothere.zip: No such file or directory\n"))

    def test_os_mac_hands_archives_to_the_unzip_tool(self):
        # Status 1 is a warning; 2 and above, or no tool at all, fail like a
        # broken archive: no history, so the next run tries again.
        cases = [(0, None, 0, ""), (1, None, 0, ""),
                 (9, None, 2, "panic: unzip -o app.zip: exit status 9\n"),
                 (None, "/nonexistent", 2,
                  "panic: unzip -o app.zip: the program could not be started\n"
                  "unzip: not found\n")]
        for code, path, want_status, want_err in cases:
            with self.subTest(code=code):
                for name in ("unzip", "unzip-calls.txt", "his.json"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                if code is not None:
                    with open(self.path("unzip"), "w") as f:
                        f.write(f'#!/bin/sh\necho "$*" >> unzip-calls.txt\nexit {code}\n')
                    os.chmod(self.path("unzip"), 0o755)
                env = {"PATH": path} if path else None
                status, out, err = self.run_with(apps.zip_bytes({"app.txt": b"app"}), env=env,
                                                 OS="MAC", UNZIP="extra.zip")
                self.assertEqual((status, err), (want_status, want_err))
                self.assertFalse(os.path.exists(self.path("app.txt")))
                self.assertEqual(os.path.exists(self.path("his.json")), want_status == 0)
                if code is not None:
                    calls = "-o app.zip\n-o extra.zip\n" if want_status == 0 else "-o app.zip\n"
                    self.assertEqual(apps.read(self.path("unzip-calls.txt")), calls)

    def test_lower_case_mac_uses_the_built_in_extraction(self):
        status, _, _ = self.run_with(apps.zip_bytes({"app.txt": b"app"}), OS="mac")
        self.assertEqual(status, 0)
        self.assertEqual(apps.read(self.path("app.txt")), "app")


if __name__ == "__main__":
    unittest.main()
