"""launcher.exe under Wine against the local S3 environment: the update
cycle, program start and the Windows rules, as Windows users run it.

Runs only when LAUNCHER_WIN_DIR names the Windows build (the CTest entry
e2e-windows sets it). Where Wine does not behave as Windows does, the case
asserts what Windows does and skips that assertion under Wine, saying why.
"""

import os
import re
import shutil
import time
import unittest

import apps
import s3env
from clock_test import ClockCases
from harness import WineAppFolder, windows_build

BUCKET = "win-bucket"
MIB = 1024 * 1024
ERROR_PATH_NOT_FOUND = 3
ERROR_ACCESS_DENIED = 5


@unittest.skipUnless(windows_build(), "the Windows build is not under test")
class WindowsTest(apps.BucketTest):
    BUCKET = BUCKET

    def setUp(self):
        super().setUp()
        self.app = WineAppFolder()
        self.addCleanup(self.app.cleanup)
        # The application: a recorder that writes how it was started.
        shutil.copy(self.app.helper("record_args.exe"), self.path("app.exe"))
        os.makedirs(self.path("conf"))
        self.publish("app.zip", apps.zip_bytes({"README": b"sample", "lib/data.txt": b"d1"}))
        self.publish("watch.txt", "conf/app.ini\r\nwatch.txt\r\n")
        self.publish("conf/app.ini", "v1")
        self.app.write("$launcher.ini", apps.config(BUCKET, CMD="app first second"))

    def publish(self, key, data):
        self.env.put_object(BUCKET, key, data)

    def republish(self, key, data):
        time.sleep(1.1)  # the history keeps whole seconds
        self.publish(key, data)

    def run_launcher(self, *args, faults=(), env=None, **kw):
        self.env.reset()
        if faults:
            self.env.faults(*faults)
        run_env = {"RECORD_LOG": "ran.txt"}
        run_env.update(env or {})
        return self.app.run(*args, env=run_env, **kw)

    def ran(self):
        return apps.read(self.path("ran.txt"), "rb").decode().split("\n")

    def win(self, rel=""):
        return self.app.windows_path(os.path.join(self.app.app, rel) if rel else self.app.app)


class CycleTest(WindowsTest):
    def test_first_run_unchanged_run_and_a_change(self):
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn("Downloaded file conf\\app.ini 2 bytes\n", out)
        self.assertIn("newhis true\n", out)
        self.assertEqual(apps.read(self.path("lib/data.txt")), "d1")
        self.assertEqual(apps.read(self.path("conf/app.ini")), "v1")
        ran = self.ran()
        self.assertEqual(ran[:6], ["app", "[first]", "[second]", "char", "char",
                                   "char"])
        self.assertEqual(ran[6:8], [f"key={s3env.ACCESS_KEY}", self.win()])
        history = apps.read(self.path("his.json"), "rb")
        self.assertRegex(history.decode(), r'^\{"app.zip":"[^"]+","conf/app.ini":"[^"]+",'
                                           r'"watch.txt":"[^"]+"\}\n$')
        # Unchanged: one listing, nothing fetched, no file touched.
        status, out, _ = self.run_launcher()
        self.assertEqual(status, 0)
        self.assertNotIn("Downloaded file", out)
        self.assertEqual([r["path"] for r in self.env.requests()], ["/"])
        self.assertEqual(apps.read(self.path("his.json"), "rb"), history)
        # One object changed.
        self.republish("conf/app.ini", "v2")
        status, out, _ = self.run_launcher()
        self.assertEqual(re.findall(r"Downloaded file (\S+)", out), ["conf\\app.ini"])
        self.assertEqual(apps.read(self.path("conf/app.ini")), "v2")

    def test_program_found_through_pathext_and_path(self):
        tools = os.path.join(self.app.root, "tools")
        os.makedirs(tools)
        shutil.copy(self.app.helper("record_args.exe"), os.path.join(tools, "tool.exe"))
        for cmd, where in (("app", "app"), ("tool x", "tools"), ("app.exe", "app")):
            with self.subTest(cmd):
                self.app.write("$launcher.ini", apps.config(BUCKET, CMD=cmd))
                if os.path.exists(self.path("ran.txt")):
                    os.remove(self.path("ran.txt"))
                status, _, _ = self.run_launcher(env={"WINEPATH": self.app.windows_path(tools),
                                                      "PATHEXT": ".COM;.EXE"})
                self.assertEqual(status, 0)
                self.assertEqual(self.ran()[0], where)

    def test_started_program_inherits_only_its_standard_handles(self):
        self.publish("big.bin", os.urandom(11 * MIB))  # parts over several connections
        self.publish("watch.txt", "big.bin\r\n")
        status, out, _ = self.run_launcher(env={"RECORD_SOCKETS": "1"})
        self.assertEqual(status, 0, out)
        self.assertEqual(self.ran()[3:6], ["char", "char", "char"])
        self.assertEqual(self.ran()[8], "sockets=0")

    def test_output_bytes_when_redirected(self):
        status, out, err = self.run_launcher()
        self.assertEqual(status, 0)
        self.assertNotIn("\r", out)
        self.assertTrue(out.startswith(f"args [{self.win('bin/launcher.exe')}]\n"), out[:200])
        self.app.write("$launcher.ini", apps.config(BUCKET, WATCH="missing.txt"))
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (2, "panic: missing.txtがBucketに見つかりません\n"))

    def test_history_bytes_match_the_linux_program(self):
        from harness import AppFolder
        status, _, _ = self.run_launcher()
        self.assertEqual(status, 0)
        linux = AppFolder()
        self.addCleanup(linux.cleanup)
        linux.write("$launcher.ini", apps.config(BUCKET, CMD=""))
        os.makedirs(os.path.join(linux.app, "conf"))
        self.env.reset()
        self.assertEqual(linux.run()[0], 0)
        self.assertEqual(apps.read(os.path.join(linux.app, "his.json"), "rb"),
                         apps.read(self.path("his.json"), "rb"))

    def test_archive_replaces_the_running_launcher(self):
        with open(self.app.exe, "rb") as f:
            me = f.read()
        marker = b"launcher-update-marker"
        self.publish("app.zip", apps.zip_bytes({"bin/launcher.exe": me + marker, "a.txt": b"a"}))
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.assertTrue(apps.read(self.app.exe, "rb").endswith(marker))
        # The copy moved aside while it ran is gone after the next run that
        # writes in that folder (Windows keeps it while it runs; Wine may
        # have replaced it in place).
        self.republish("app.zip", apps.zip_bytes({"bin/launcher.exe": me, "a.txt": b"b"}))
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(apps.read(self.app.exe, "rb"), me)
        self.republish("app.zip", apps.zip_bytes({"bin/other.txt": b"o"}))
        self.assertEqual(self.run_launcher()[0], 0)
        self.assertEqual([n for n in os.listdir(self.app.bin) if n.endswith(".part")], [])


class LaunchRulesTest(WindowsTest):
    def test_argument_zero_with_backslashes_and_a_bin_folder(self):
        for argv0 in (self.win("bin/launcher.exe"), self.win("bin/launcher")):
            with self.subTest(argv0):
                status, out, _ = self.run_launcher(argv0=argv0)
                self.assertEqual(status, 0, out)
                self.assertTrue(out.startswith(f"args [{argv0}]\ncurrentpath {self.win()}\n"), out)

    def test_temp_folder_keeps_the_working_directory(self):
        temp = os.path.join(self.app.root, "Temp")
        os.makedirs(temp)
        shutil.copy(self.app.exe, os.path.join(temp, "launcher.exe"))
        argv0 = self.app.windows_path(os.path.join(temp, "launcher.exe"))
        status, out, err = self.run_launcher(argv0=argv0, cwd=self.app.app)
        self.assertNotIn("currentpath", out)
        self.assertIn("\nbucket " + BUCKET + "\n", out)

    def test_configuration_named_by_argument_one(self):
        self.app.write("$prod.ini", apps.config("prod-bucket"))
        status, out, err = self.run_launcher("prod")
        self.assertIn("\nbucket prod-bucket\n", out)
        status, out, err = self.run_launcher("missing")
        self.assertEqual((status, err), (2, "panic: $missing.iniが読めません\n"))


class AccessTest(WindowsTest):
    def test_proxies(self):
        cases = [
            ({"PROXY": "127.0.0.1", "PROXYPORT": "3128"}, {}, s3env.OPEN_PROXY_PORT),
            ({"PROXY": "127.0.0.1", "PROXYPORT": "3129", "PROXYID": s3env.PROXY_USER,
              "PROXYPASS": s3env.PROXY_PASSWORD}, {}, s3env.AUTH_PROXY_PORT),
            ({}, {"HTTPS_PROXY": f"http://127.0.0.1:{s3env.OPEN_PROXY_PORT}"},
             s3env.OPEN_PROXY_PORT),
        ]
        for settings, env, port in cases:
            with self.subTest(port=port, settings=settings):
                self.app.write("$launcher.ini", apps.config(BUCKET, **settings))
                before = self.env.proxy_log(port).count("CONNECT")
                status, out, err = self.run_launcher(env=env)
                self.assertEqual((status, err), (0, ""), out)
                self.assertGreater(self.env.proxy_log(port).count("CONNECT"), before)
                self.assertNotIn(s3env.PROXY_PASSWORD, out)

    def test_wrong_credentials_and_retries(self):
        self.app.write("$launcher.ini", apps.config(BUCKET, AWS_SECRET_ACCESS_KEY="wrong"))
        status, out, err = self.run_launcher()
        self.assertEqual(status, 2)
        self.assertTrue(err.startswith("panic: app.zipがBucketに見つかりません\n"), err)
        self.app.write("$launcher.ini", apps.config(BUCKET))
        status, out, err = self.run_launcher(
            faults=[{"path": "^/$", "status": 503, "code": "SlowDown", "times": 3}])
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(len(self.env.listing_requests()), 4)

    def test_failed_transfers_keep_the_old_copy(self):
        old = os.urandom(11 * MIB)
        self.publish("big.bin", old)
        self.publish("watch.txt", "big.bin\r\n")
        self.assertEqual(self.run_launcher()[0], 0)
        history = apps.read(self.path("his.json"))
        self.republish("big.bin", os.urandom(11 * MIB))
        cases = [  # a cut answer; the object replaced between parts (If-Match)
            {"path": "^/big.bin$", "range": "^bytes=5242880-", "cut": 1000},
            {"path": "^/big.bin$", "range": "^bytes=5242880-", "status": 412,
             "code": "PreconditionFailed", "message": "At least one of the pre-conditions "
                                                      "you specified did not hold"},
        ]
        for fault in cases:
            with self.subTest(fault=fault):
                status, out, err = self.run_launcher(faults=[fault])
                self.assertEqual(status, 0)
                self.assertIn("skey big.bin\nFailed to download file ", out)
                self.assertEqual(apps.read(self.path("big.bin"), "rb"), old)
                self.assertEqual(apps.read(self.path("his.json")), history)
        self.assertEqual([n for n in os.listdir(self.app.app) if n.endswith(".part")], [])

    def test_japanese_key_missing_folder_and_read_only_target(self):
        self.publish("conf/日本語.txt", "jp")
        self.publish("watch.txt", "conf/日本語.txt\r\n")
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn("Downloaded file conf\\日本語.txt 2 bytes\n", out)
        self.assertEqual(apps.read(self.path("conf/日本語.txt")), "jp")
        self.publish("nodir/x.txt", "x")
        self.republish("watch.txt", "nodir/x.txt\r\n")
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (2, "panic: Failed to create fileopen nodir\\x.txt: " +
                                         self.app.system_text(ERROR_PATH_NOT_FOUND) + "\n"))
        self.publish("watch.txt", "conf/app.ini\r\n")
        self.assertEqual(self.run_launcher()[0], 0)
        os.chmod(self.path("conf/app.ini"), 0o444)  # Wine shows this as the read-only attribute
        self.republish("conf/app.ini", "v2")
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (2, "panic: Failed to create fileopen conf\\app.ini: " +
                                         self.app.system_text(ERROR_ACCESS_DENIED) + "\n"))
        self.assertEqual(self.env.object_requests("/conf/app.ini"), [])


class WindowsClockTest(ClockCases, WindowsTest):
    def config(self, **settings):
        return apps.config(BUCKET, CMD="app first second", **settings)

    def forget_start(self):
        if os.path.exists(self.path("ran.txt")):
            os.remove(self.path("ran.txt"))

    def started(self):
        return os.path.exists(self.path("ran.txt"))

    def seen(self, path):
        return self.app.windows_path(path)


if __name__ == "__main__":
    unittest.main()
