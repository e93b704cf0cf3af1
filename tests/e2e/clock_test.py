"""A machine with a wrong clock still updates and starts its application, and
a run that ends because S3 could not be reached says why after its panic
line. The cases are shared: ClockTest runs them on the Linux program,
windows_test.WindowsClockTest on launcher.exe under Wine."""

import json
import os
import subprocess
import tempfile
import time
import unittest

import apps
import s3env

BUCKET = "clock-bucket"
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


def wrong_clock(offset):
    """The launcher's environment for a clock `offset` from the true time
    ("+20m", "-3h"); the S3 endpoint keeps the true time."""
    return {"LD_PRELOAD": FAKETIME_LIB, "FAKETIME": offset, "FAKETIME_DONT_FAKE_MONOTONIC": "1"}


class ClockCases:
    """Needs from the class it is mixed into: self.app, self.env,
    self.publish(key, data), self.run_launcher(env=...) giving (status, out,
    err), an application that writes ran.txt when started, and
    self.seen(path) giving a host path as the program under test names it."""

    def forget_start(self):
        if os.path.exists(self.path("ran.txt")):
            os.remove(self.path("ran.txt"))

    def started(self):
        return os.path.exists(self.path("ran.txt"))

    def republish(self, key, data):
        time.sleep(1.1)  # the history keeps whole seconds
        self.publish(key, data)

    def test_a_wrong_clock_is_corrected_from_the_service_time(self):
        status, out, err = self.run_launcher()
        self.assertEqual((status, err), (0, ""), out)
        self.version = 1
        for offset in ("+20m", "+3h", "-20m", "-3h"):
            for changed in (False, True):
                with self.subTest(offset=offset, changed=changed):
                    self.run_with_clock(offset, changed)
        with self.subTest("through a proxy"):
            self.app.write("$launcher.ini", self.config(
                PROXY="127.0.0.1", PROXYPORT=str(s3env.OPEN_PROXY_PORT)))
            connects = self.env.proxy_log(s3env.OPEN_PROXY_PORT).count("CONNECT")
            self.run_with_clock("+3h", True)
            self.assertGreater(self.env.proxy_log(s3env.OPEN_PROXY_PORT).count("CONNECT"),
                               connects)

    def run_with_clock(self, offset, changed):
        if changed:
            self.version += 1
            self.republish("conf/app.ini", f"v{self.version}")
        self.forget_start()
        status, out, err = self.run_launcher(env=wrong_clock(offset))
        self.assertEqual((status, err), (0, ""), out)
        self.assertTrue(self.started())
        self.assertEqual("Downloaded file conf" in out, changed, out)
        self.assertEqual(apps.read(self.path("conf/app.ini")), f"v{self.version}")
        # The first request is refused for its time, answered with the
        # service's; it and every later one are then signed with the
        # corrected time.
        log = self.env.requests()
        self.assertEqual(log[0].get("error"), "RequestTimeTooSkewed")
        self.assertEqual(log[1]["path"], log[0]["path"])
        self.assertTrue(all(r.get("error") is None for r in log[1:]), log)
        for r in log[1:]:
            signed = time.mktime(time.strptime(r["amzDate"], "%Y%m%dT%H%M%SZ"))
            self.assertLess(abs(signed - time.mktime(time.gmtime())), 120, r)
        # The history is what a run with the right clock leaves: such a run
        # finds nothing to do.
        history = apps.read(self.path("his.json"))
        status, out, _ = self.run_launcher()
        self.assertNotIn("Downloaded file", out)
        self.assertEqual(apps.read(self.path("his.json")), history)

    def test_a_failed_listing_says_why_after_the_panic_line(self):
        other = tempfile.mkdtemp(prefix="launcher_ca.")
        self.addCleanup(subprocess.run, ["rm", "-rf", other])
        other_ca = os.path.join(other, "other-ca.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        os.path.join(other, "k"), "-out", other_ca, "-days", "2", "-subj",
                        "/CN=another CA"], check=True, capture_output=True)
        missing = os.path.join(other, "missing.pem")
        empty_dir = os.path.join(other, "empty")
        os.mkdir(empty_dir)
        wrong_secret, wrong_password = "NotTheSecret/xyz", "n0tThePassw0rd"
        proxy = dict(PROXY="127.0.0.1", PROXYPORT=str(s3env.AUTH_PROXY_PORT),
                     PROXYID=s3env.PROXY_USER, PROXYPASS=wrong_password)
        cases = [  # name, settings, environment, what the second line holds
            ("missing root bundle", {}, {"SSL_CERT_FILE": self.seen(missing),
                                         "SSL_CERT_DIR": empty_dir},
             "(no trusted roots were found; looked in: SSL_CERT_FILE=" + self.seen(missing) +
             " (no such file)"),
            ("bundle without the server's CA", {}, {"SSL_CERT_FILE": self.seen(other_ca),
                                                    "SSL_CERT_DIR": empty_dir},
             "(the server's certificate is not trusted by the roots in SSL_CERT_FILE=" +
             self.seen(other_ca)),
            ("wrong secret", {"AWS_SECRET_ACCESS_KEY": wrong_secret}, {},
             "403 SignatureDoesNotMatch: The request signature we calculated does not match"),
            ("proxy refuses the password", proxy, {}, "CONNECT tunnel failed"),
        ]
        for name, settings, env, cause in cases:
            with self.subTest(name):
                self.app.write("$launcher.ini", self.config(**settings))
                self.forget_start()
                status, out, err = self.run_launcher(env=env)
                self.assertEqual(status, 2)
                self.assertFalse(self.started())
                lines = err.split("\n")
                self.assertEqual(lines[0], "panic: app.zipがBucketに見つかりません")
                self.assertTrue(lines[1].startswith(
                    f"the bucket listing failed: GET \"https://{self.BUCKET}.s3.amazonaws.com/\": ")
                    or lines[1].startswith(
                        f"the bucket listing failed: GET https://{self.BUCKET}.s3.amazonaws.com/: "),
                    err)
                self.assertIn(cause, lines[1])
                self.assertEqual(lines[2:], [""])
                for secret in (s3env.SECRET_KEY, wrong_secret, wrong_password, "Authorization",
                               "Signature="):
                    self.assertNotIn(secret, err + out)
                self.assertNotIn("key {", out)


class ClockTest(ClockCases, apps.BucketTest):
    BUCKET = BUCKET

    def setUp(self):
        super().setUp()
        self.publish("app.zip", apps.zip_bytes({"bin/run": (apps.RUN_SCRIPT, 0o755)}))
        self.publish("watch.txt", "conf/app.ini\n")
        self.publish("conf/app.ini", "v1")
        os.makedirs(self.path("conf"))
        self.app.write("$launcher.ini", self.config())

    def config(self, **settings):
        return apps.config(BUCKET, **settings)

    def publish(self, key, data):
        self.env.put_object(BUCKET, key, data)

    def run_launcher(self, env=None):
        self.env.reset()
        return self.app.run(env=env)

    def seen(self, path):
        return path


if __name__ == "__main__":
    unittest.main()
