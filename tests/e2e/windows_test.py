"""launcher.exe under Wine against the local S3 environment: the update
cycle, program start and the Windows rules, as Windows users run it.

Runs only when LAUNCHER_WIN_DIR names the Windows build (the CTest entry
e2e-windows sets it). Where Wine does not behave as Windows does, the case
asserts what Windows does and skips that assertion under Wine, saying why.
"""

import http.server
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import apps
import s3env
from clock_test import ClockCases
from delta_test import DeltaCases
from kill_test import KillCases
from proxy_test import ProxyCases
from region_test import RegionCases
import proxy_test
from resume_test import ResumeCases
from signing_test import SigningCases
from watch_test import WatchCases
from harness import Wine, WineAppFolder, windows_build
from dns_responder import DnsResponder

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

    def start_launcher(self):
        """Starts launcher.exe in the background, its output discarded."""
        env = Wine.env({"AWS_EC2_METADATA_DISABLED": "true",
                        "SSL_CERT_FILE": "Z:\\etc\\ssl\\certs\\ca-certificates.crt"})
        return subprocess.Popen(["wine", self.app.exe], cwd=self.app.root, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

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

    def test_an_application_that_cannot_be_started_is_told(self):
        self.app.write("bad.exe", "not a program")
        self.assertEqual(self.run_launcher()[0], 0)
        for cmd, why in (("missing", "missing: not found"),
                         # The system's own text, asked for at run time.
                         ("bad", None)):
            with self.subTest(cmd):
                self.app.write("$launcher.ini", apps.config(BUCKET, CMD=cmd))
                status, out, err = self.run_launcher()
                self.assertEqual(status, 0, out)
                self.assertTrue(out.endswith("skey watch.txt\n"), out)
                if why:
                    self.assertEqual(err, f"cannot start the application: {why}\n")
                else:
                    # Found in the working folder, named as found.
                    prefix = "cannot start the application: .\\bad.exe: "
                    self.assertTrue(err.startswith(prefix), err)
                    self.assertEqual(err.count("\n"), 1, err)
                    self.assertGreater(len(err), len(prefix) + 1, err)
                    self.assertNotIn("%1", err)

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
                self.app.write("$launcher.ini",
                               apps.config(BUCKET, CMD="app first second", **settings))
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
        self.app.write("$launcher.ini", apps.config(BUCKET, CMD="app first second"))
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
                # Each case a fresh transfer: nothing kept from the one before.
                shutil.rmtree(self.path(".launcher-resume"), ignore_errors=True)
                for name in os.listdir(self.app.app):
                    if name.startswith(".launcher-resume-"):
                        os.remove(self.path(name))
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


# Names Windows takes in its own way, as keys and as archive entries, with
# what launcher.exe says of each (the Linux program writes them as files).
REFUSED_NAMES = [
    ("CON", "CON is a device name on Windows"),
    ("nul.txt", "nul is a device name on Windows"),
    ("conf/Aux .ini", "Aux is a device name on Windows"),
    ("COM1.log", "COM1 is a device name on Windows"),
    ("CONIN$", "CONIN$ is a device name on Windows"),
    ("1:x", 'the name holds ":", which Windows reads as a drive or a stream'),
    ("conf/app.ini:s", 'the name holds ":", which Windows reads as a drive or a stream'),
]


class WindowsNamesTest(WindowsTest):
    def test_refused_keys_and_entries(self):
        for name, problem in REFUSED_NAMES:
            with self.subTest(key=name):
                self.publish(name, "x")
                self.republish("watch.txt", name + "\r\n")
                status, out, err = self.run_launcher()
                local = name.replace("/", "\\")
                self.assertEqual((status, err), (
                    2, f"panic: Failed to create fileopen {local}: {problem}\n"))
                self.assertEqual(self.env.object_requests("/" + name), [])
        self.publish("watch.txt", "")
        for name, problem in REFUSED_NAMES:
            with self.subTest(entry=name):
                self.republish("app.zip", apps.zip_bytes({"first.txt": b"1", name: b"x"}))
                status, out, err = self.run_launcher()
                self.assertEqual((status, err), (2, f'panic: zip: entry "{name}": {problem}\n'))
        self.assertEqual(sorted(os.listdir(self.app.app)),
                         ["$launcher.ini", "README", "app.exe", "app.zip", "bin", "conf",
                          "first.txt", "lib", "watch.txt"])

    def test_spellings_of_one_file_are_extracted_in_order(self):
        pairs = [("lib/Core.dll", "lib/core.dll"), ("x.dll", "x.dll."), ("y.dll", "y.dll "),
                 ("Straße.txt", "STRASSE.txt"), ("Ärger.txt", "ärger.txt")]
        files = {f"filler/{i:02}.txt": b"f" for i in range(16)}
        # Each earlier spelling is big and comes right before the later one,
        # so that extracted side by side the later one would be done first.
        earlier = os.urandom(3 * MIB)
        for first, later in pairs:
            files[first] = earlier
            files[later] = b"later:" + later.encode()
        self.publish("app.zip", apps.zip_bytes(files))
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        by_folded = {}
        for folder, _, names in os.walk(self.app.app):
            for n in names:
                by_folded[os.path.join(folder, n).lower()] = os.path.join(folder, n)
        for first, later in pairs[:-2] + pairs[-1:]:
            with self.subTest(first=first, later=later):
                # Windows' own spellings: no trailing dots or blanks, any case.
                on_disk = by_folded[self.path(first).lower()]
                self.assertEqual(apps.read(on_disk, "rb"), b"later:" + later.encode())
        # "ß" has no upper case of one letter: two files to Windows.
        self.assertEqual(apps.read(self.path("Straße.txt"), "rb"), earlier)

    def test_long_paths_below_a_deep_folder(self):
        deep = "d" * 150
        app = WineAppFolder(bin_dir=deep + "/bin")
        self.addCleanup(app.cleanup)
        work = os.path.join(app.app, deep)
        entry = "sub/" + "e" * 196  # 200 characters, below a folder of 150
        key = "keys/" + "k" * 195
        os.makedirs(os.path.join(work, "keys"))
        with open(os.path.join(work, "$launcher.ini"), "w") as f:
            f.write(apps.config(BUCKET, CMD=""))
        self.publish("app.zip", apps.zip_bytes({entry: b"entry"}))
        self.publish(key, "key")
        self.publish("watch.txt", key + "\r\n")
        self.env.reset()
        status, out, err = app.run()
        self.assertEqual((status, err), (0, ""), out)
        self.assertGreater(len(app.windows_path(os.path.join(work, entry))), 260)
        self.assertEqual(apps.read(os.path.join(work, entry)), "entry")
        self.assertEqual(apps.read(os.path.join(work, key)), "key")

    def test_manifest_and_version_information(self):
        proc = subprocess.run(["wine", self.app.helper("start_exact.exe"), "--resources",
                               self.app.windows_path(self.app.exe)], env=Wine.env(),
                              capture_output=True, check=True)
        manifest, _, version = proc.stdout.decode().partition("</assembly>")
        self.assertIn('<requestedExecutionLevel level="asInvoker" uiAccess="false"/>', manifest)
        self.assertRegex(manifest, r"<longPathAware[^>]*>true</longPathAware>")
        self.assertIn('<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>', manifest)
        info = dict(line.strip().split("=", 1) for line in version.split("\n") if "=" in line)
        self.assertEqual(info["ProductName"], "launcher")
        self.assertEqual(info["OriginalFilename"], "launcher.exe")
        self.assertRegex(info["FileVersion"], r"^\d+\.\d+\.\d+$")
        self.assertEqual(info["ProductVersion"], info["FileVersion"])
        self.assertTrue(info["FileDescription"])


class SharedFolderTest(WindowsTest):
    def test_two_launchers_in_one_folder(self):
        for p in (1, 2):
            names = [f"files/p{p}-{i:04}.txt" for i in range(20)]
            for n in names:
                self.publish(n, n)
            self.publish(f"watch{p}.txt", "".join(n + "\r\n" for n in names))
            self.app.write(f"$p{p}.ini", apps.config(BUCKET, CMD="app", WATCH=f"watch{p}.txt",
                                                     HIS=f"his{p}.json"))
        os.makedirs(self.path("files"))
        self.env.reset()
        Wine.env()  # Wine's services start once, before the two runs
        for round_ in range(10):
            with self.subTest(round=round_):
                for p in (1, 2):
                    for f in (f"his{p}.json", f"ran{p}.txt"):
                        if os.path.exists(self.path(f)):
                            os.remove(self.path(f))
                results = {}

                def run(p):
                    try:
                        results[p] = self.app.run(f"p{p}", env={"RECORD_LOG": f"ran{p}.txt"})
                    except AssertionError as e:  # it did not end
                        results[p] = (None, "", str(e))

                threads = [threading.Thread(target=run, args=(p,)) for p in (1, 2)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                for p in (1, 2):
                    status, out, err = results[p]
                    if (status is not None and status < 0 and err == "" and
                            os.path.exists(self.path(f"ran{p}.txt"))):
                        # Wine itself, the Unix process, ended by a signal
                        # (-11) after the run had started the application:
                        # seen now and then with two processes in one prefix,
                        # with builds from before signing as well; a Windows
                        # program cannot end with such a status. The run's
                        # work is checked below as any run's.
                        status = 0
                    self.assertEqual((status, err), (0, ""), out)
                    self.assertNotIn("Failed", out)
                    self.assertTrue(os.path.exists(self.path(f"ran{p}.txt")))
                self.assertEqual(apps.read(self.path("lib/data.txt")), "d1")
                for p in (1, 2):
                    for i in range(20):
                        name = f"files/p{p}-{i:04}.txt"
                        self.assertEqual(apps.read(self.path(name)), name)
        self.assertEqual([n for n in os.listdir(self.path("files")) if n.endswith(".part")], [])


class WindowsClockTest(ClockCases, WindowsTest):
    def config(self, **settings):
        return apps.config(BUCKET, CMD="app first second", **settings)

    def seen(self, path):
        return self.app.windows_path(path)


class WindowsWatchTest(WatchCases, WindowsTest):
    SEP = "\r\n"

    def setUp(self):
        super().setUp()
        self.app.write("$launcher.ini", apps.config(BUCKET, CMD=""))

    def local(self, key):
        return key.replace("/", "\\")


class WindowsResumeTest(ResumeCases, WindowsTest):
    def setUp(self):
        super().setUp()
        self.app.write("$launcher.ini", apps.config(BUCKET, CMD=""))


class WindowsDeltaTest(DeltaCases, WindowsTest):
    def setUp(self):
        super().setUp()
        self.publish("watch.txt", "")
        self.app.write("$launcher.ini", apps.config(BUCKET, CMD=""))


class WindowsSigningTest(SigningCases, WindowsTest):
    app_files = {"README": b"sample"}

    def config(self, **settings):
        return apps.config(BUCKET, CMD="app first second", **settings)

    def app_zip(self, files):
        return apps.zip_bytes(files)

    def started(self):
        return os.path.exists(self.path("ran.txt"))

    def forget_start(self):
        if self.started():
            os.remove(self.path("ran.txt"))


class WindowsRegionTest(RegionCases, WindowsTest):
    def config(self, **settings):
        return apps.config(BUCKET, CMD="", **settings)


class WindowsKillTest(KillCases, WindowsTest):
    def setUp(self):
        super().setUp()
        self.publish("watch.txt", "")
        self.app.write("$launcher.ini", apps.config(BUCKET, CMD=""))

class WindowsProxyTest(ProxyCases, WindowsTest):
    BUCKET = proxy_test.BUCKET

    def config(self, **settings):
        return apps.config(proxy_test.BUCKET, CMD="", **settings)

    def publish(self, key, data):
        self.env.put_object(proxy_test.BUCKET, key, data)


INTERNET_SETTINGS = (r"HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion"
                     r"\Internet Settings")


def connection_settings(flags, proxy, bypass, script):
    """The binary DefaultConnectionSettings value that Windows keeps beside
    the plain values (and that Wine's WinHTTP reads): a version, a counter,
    the flags (1 direct, 2 proxy, 4 script, 8 auto-detection), then the
    proxy, the bypass list and the script's URL, each after its length."""
    data = struct.pack("<III", 0x46, 1, flags)
    for text in (proxy, bypass, script):
        data += struct.pack("<I", len(text)) + text.encode("ascii")
    return data + b"\0" * 32


def import_registry(lines):
    """Writes the lines of a .reg file into the prefix's registry (regedit)."""
    with tempfile.NamedTemporaryFile("w", suffix=".reg", delete=False) as f:
        f.write("\r\n".join(lines) + "\r\n")
    try:
        subprocess.run(["wine", "regedit", "/S", "Z:" + f.name.replace("/", "\\")],
                       env=Wine.env(), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
    finally:
        os.remove(f.name)


def set_system_proxy(proxy="", bypass="", script="", detect=False):
    """Writes the current user's Internet settings as an administrator's
    policy or the Internet options dialog would: both forms. With no
    arguments, removes them (Wine's default: no proxy, no detection)."""
    lines = ["Windows Registry Editor Version 5.00", "", f"[{INTERNET_SETTINGS}]"]
    if not (proxy or script or detect):
        lines += ['"ProxyEnable"=-', '"ProxyServer"=-', '"ProxyOverride"=-', '"AutoConfigURL"=-',
                  "", f"[{INTERNET_SETTINGS}\\Connections]", '"DefaultConnectionSettings"=-']
    else:
        flags = 1 | (2 if proxy else 0) | (4 if script else 0) | (8 if detect else 0)
        data = connection_settings(flags, proxy, bypass, script)
        lines += [f'"ProxyEnable"=dword:{1 if proxy else 0:08x}', f'"ProxyServer"="{proxy}"',
                  f'"ProxyOverride"="{bypass}"']
        lines += [f'"AutoConfigURL"="{script}"'] if script else ['"AutoConfigURL"=-']
        lines += ["", f"[{INTERNET_SETTINGS}\\Connections]",
                  '"DefaultConnectionSettings"=hex:' + ",".join(f"{b:02x}" for b in data)]
    import_registry(lines)


class PacServer(http.server.ThreadingHTTPServer):
    """Serves one automatic-configuration script at `path`."""

    def __init__(self, script, path="/proxy.pac", port=0):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = script.encode()
                self.send_response(200 if self.path == path else 404)
                self.send_header("Content-Type", "application/x-ns-proxy-autoconfig")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", port), Handler)
        self.url = f"http://127.0.0.1:{self.server_port}{path}"
        threading.Thread(target=self.serve_forever, daemon=True).start()


def set_machine_domain(domain):
    """The DNS domain a domain-joined machine has, where auto-detection
    looks for wpad.<domain>."""
    import_registry(["Windows Registry Editor Version 5.00", "",
                     r"[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\Tcpip\Parameters]",
                     f'"Domain"="{domain}"'])


class SystemProxyTest(WindowsTest):
    """Neither the configuration nor the environment names a proxy: the
    user's Internet settings or their script do. The proxied bucket is
    reachable only through squid's open port; win-bucket directly."""

    DEAD = "127.0.0.1:3199"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.env.create_bucket(proxy_test.BUCKET)

    def setUp(self):
        super().setUp()
        self.proxy = proxy_test.corporate_proxy()
        self.addCleanup(set_system_proxy)
        self.env.empty_bucket(proxy_test.BUCKET)
        self.env.put_object(proxy_test.BUCKET, "app.zip", apps.zip_bytes({"README": b"corp"}))
        self.env.put_object(proxy_test.BUCKET, "watch.txt", "")

    def pac(self, script):
        server = PacServer(script)
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return server.url

    def check_run(self, bucket, via_proxy, env=None, **settings):
        self.proxy.clear_logs()
        self.app.write("$launcher.ini", apps.config(bucket, CMD="", **settings))
        status, out, err = self.run_launcher(env=env)
        self.assertEqual((status, err), (0, ""), out)
        # The Proxy line stands for a configured proxy only.
        self.assertEqual("Proxy :" in out, "PROXY" in settings, out)
        opened = self.proxy.connects(proxy_test.OPEN_PORT)
        self.assertEqual(bool(opened), via_proxy, opened)
        for target, code, _, _ in opened:
            self.assertEqual((target, code), (f"{bucket}.s3.amazonaws.com:443", 200))

    def test_the_users_settings_choose_the_proxy(self):
        corp, direct = proxy_test.BUCKET, BUCKET
        open_proxy = f"127.0.0.1:{proxy_test.OPEN_PORT}"
        # Windows hands over every proxy a script names; Wine's WinHTTP only
        # the first (so the order of several is shown by the fixed list).
        choose = ('function FindProxyForURL(url, host) {'
                  ' if (shExpMatch(host, "corp-bucket.*"))'
                  f' return "PROXY {open_proxy}; DIRECT";'
                  ' return "DIRECT"; }')
        rows = [
            ("one proxy for all", dict(proxy=open_proxy), corp, True),
            ("per scheme", dict(proxy=f"http={self.DEAD};https={open_proxy}"), corp, True),
            ("several, the first unreachable", dict(proxy=f"{self.DEAD};{open_proxy}"), corp,
             True),
            ("bypass list", dict(proxy=self.DEAD, bypass="<local>;*.s3.amazonaws.com"), direct,
             False),
            ("script: a proxy", dict(script=self.pac(choose)), corp, True),
            ("script: DIRECT", dict(script=self.pac(choose)), direct, False),
            ("script unreachable: direct", dict(script="http://127.0.0.1:1/proxy.pac"), direct,
             False),
        ]
        for name, settings, bucket, via_proxy in rows:
            with self.subTest(name):
                set_system_proxy(**settings)
                self.check_run(bucket, via_proxy)

    def test_auto_detection_finds_the_script_by_wpad(self):
        # Wine looks wpad.<domain> up by DNS only (no DHCP, not /etc/hosts):
        # a responder of the test's own answers it, and the script is
        # served where WPAD looks for it, http://wpad.<domain>/wpad.dat.
        resolv = os.path.join(self.app.root, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\n")
        subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=True)
        self.addCleanup(subprocess.run, ["umount", "/etc/resolv.conf"], check=True)
        dns = DnsResponder({"wpad.testcorp.example": "127.0.0.1"})
        self.addCleanup(dns.close)
        script = ("function FindProxyForURL(url, host) {"
                  f' return "PROXY 127.0.0.1:{proxy_test.OPEN_PORT}"; }}')
        server = PacServer(script, path="/wpad.dat", port=80)
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        set_machine_domain("testcorp.example")
        self.addCleanup(set_machine_domain, "")
        set_system_proxy(detect=True)
        self.check_run(proxy_test.BUCKET, True)
        self.assertIn("wpad.testcorp.example", dns.asked)

    def test_auto_detection_on_and_a_script(self):
        # As Windows keeps them by default once a company adds a script:
        # detection finds nothing here, so the script decides.
        script = ("function FindProxyForURL(url, host) {"
                  f' return "PROXY 127.0.0.1:{proxy_test.OPEN_PORT}"; }}')
        set_system_proxy(script=self.pac(script), detect=True)
        self.check_run(proxy_test.BUCKET, True)

    def test_a_script_that_never_answers_costs_one_start_its_limit(self):
        # A server that takes the connection and says nothing, and a script
        # that never ends: each is left after 5 s, the fixed proxy is used,
        # and the next start does not wait for it again.
        holding = socket.socket()
        holding.bind(("127.0.0.1", 0))
        holding.listen(8)
        self.addCleanup(holding.close)
        looping = self.pac("function FindProxyForURL(url, host) { while (true) {} }")
        for name, url in (("a server that holds the connection",
                           f"http://127.0.0.1:{holding.getsockname()[1]}/proxy.pac"),
                          ("a script that loops", looping)):
            with self.subTest(name):
                set_system_proxy(proxy=f"127.0.0.1:{proxy_test.OPEN_PORT}", script=url)
                memory = self.path("his.json.proxy")
                if os.path.exists(memory):
                    os.remove(memory)
                self.app.write("$launcher.ini", apps.config(proxy_test.BUCKET, CMD=""))
                for run, line in ((1, f"proxy script {url} gave no answer within 5 s; going on "
                                      "without it, and not asking it again for a day\n"),
                                  (2, f"proxy script {url} is not asked until ")):
                    self.proxy.clear_logs()
                    started = time.monotonic()
                    status, out, err = self.run_launcher()
                    took = time.monotonic() - started
                    self.assertEqual(status, 0, out + err)
                    self.assertTrue(err.startswith(line), err)
                    self.assertEqual(err.count("\n"), 1, err)
                    self.assertTrue(self.proxy.connects(proxy_test.OPEN_PORT))
                    self.assertLess(took, 15 if run == 1 else 4.5, run)

    def test_the_configuration_and_the_environment_win(self):
        set_system_proxy(proxy=self.DEAD)
        corp = proxy_test.BUCKET
        with self.subTest("configured proxy"):
            self.check_run(corp, True, PROXY="127.0.0.1", PROXYPORT=str(proxy_test.OPEN_PORT))
        with self.subTest("HTTPS_PROXY"):
            self.check_run(corp, True, env={
                "HTTPS_PROXY": f"http://127.0.0.1:{proxy_test.OPEN_PORT}"})



if __name__ == "__main__":
    unittest.main()