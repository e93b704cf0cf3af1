"""The bucket listing through real TLS, signatures, proxies and faults."""

import os
import re
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import s3env
from harness import AppFolder


def config(bucket, key_id=s3env.ACCESS_KEY, secret=s3env.SECRET_KEY, **extra):
    lines = ["[default]", f"AWS_ACCESS_KEY_ID = {key_id}", f"AWS_SECRET_ACCESS_KEY = {secret}",
             f"BUCKET = {bucket}", "ZIP = app.zip", "WATCH = missing-watch.txt",
             "HIS = his.json", "CMD ="]
    lines += [f"{k} = {v}" for k, v in extra.items()]
    return "\n".join(lines) + "\n"


LISTED = ("list-bucket", ["app.zip", "conf/app.ini", "日本語\tname.txt"])


class ListingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = s3env.environment()
        bucket, keys = LISTED
        cls.env.create_bucket(bucket)
        for key in keys:
            cls.env.put_object(bucket, key, s3env.EMPTY_ZIP)

    def setUp(self):
        self.env.reset()
        self.app = AppFolder()
        self.addCleanup(self.app.cleanup)

    def run_with(self, cfg, env=None):
        self.app.write("$launcher.ini", cfg)
        return self.app.run(env=env)

    def assert_listed(self, out, err, status):
        """The run listed LISTED and ended at the missing watch list key."""
        keys = re.findall(r'^  Key: "(.*)",$', out, re.M)
        self.assertEqual(keys, ["app.zip", "conf/app.ini", "日本語\\tname.txt"], out + err)
        self.assertEqual(err, "panic: missing-watch.txtがBucketに見つかりません\n")
        self.assertEqual(status, 2)

    def test_listing_prints_every_entry(self):
        status, out, err = self.run_with(config("list-bucket"))
        self.assert_listed(out, err, status)
        first = out[out.index("key {"):out.index("}\nkey {") + 2]
        self.assertRegex(first, r'^key \{\n'
                                r'  ETag: "\\"[0-9a-f]{32}\\"",\n'
                                r'  Key: "app.zip",\n'
                                r'  LastModified: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? \+0000 UTC,\n'
                                r'  Owner: \{\n    DisplayName: ".*",\n    ID: ".*"\n  \},\n'
                                r'  Size: 22,\n'
                                r'  StorageClass: "STANDARD"\n\}\n$')
        self.assertIn("skey app.zip\nDownloaded file app.zip 22 bytes\nnewhis true\n"
                      "skey missing-watch.txt\n", out)
        requests = self.env.requests()
        self.assertEqual([(r["method"], r["host"], r["path"], r["query"]) for r in requests],
                         [("GET", "list-bucket.s3.amazonaws.com", "/", ""),
                          ("GET", "list-bucket.s3.amazonaws.com", "/app.zip", "")])

    def test_through_proxies(self):
        open_proxy = dict(PROXY="127.0.0.1", PROXYPORT=s3env.OPEN_PROXY_PORT)
        auth_proxy = dict(PROXY="127.0.0.1", PROXYPORT=s3env.AUTH_PROXY_PORT,
                          PROXYID=s3env.PROXY_USER, PROXYPASS=s3env.PROXY_PASSWORD)
        for name, settings, port in (("open", open_proxy, s3env.OPEN_PROXY_PORT),
                                     ("with user", auth_proxy, s3env.AUTH_PROXY_PORT)):
            with self.subTest(name):
                status, out, err = self.run_with(config("list-bucket", **settings))
                self.assert_listed(out, err, status)
                self.assertIn("CONNECT list-bucket.s3.amazonaws.com:443", self.env.proxy_log(port))
        self.assertIn(f"\nProxy :http://{s3env.PROXY_USER}@127.0.0.1:{s3env.AUTH_PROXY_PORT}\n",
                      out)
        self.assertNotIn(s3env.PROXY_PASSWORD, out + err)

    def test_no_proxy_names_hosts_reached_directly(self):
        proxy = f"http://127.0.0.1:{s3env.OPEN_PROXY_PORT}"
        for name, env, through_proxy in (
                ("no list", {"HTTPS_PROXY": proxy}, True),
                ("the bucket's domain", {"HTTPS_PROXY": proxy, "NO_PROXY": "s3.amazonaws.com"},
                 False),
                ("the host itself, lower-case variable",
                 {"HTTPS_PROXY": proxy, "no_proxy": "x.example,list-bucket.s3.amazonaws.com"},
                 False),
                ("another host", {"HTTPS_PROXY": proxy, "NO_PROXY": "x.example"}, True),
                ("everything", {"HTTPS_PROXY": proxy, "NO_PROXY": "*"}, False)):
            with self.subTest(name):
                before = self.env.proxy_log(s3env.OPEN_PROXY_PORT).count("CONNECT")
                status, out, err = self.run_with(config("list-bucket"), env=env)
                self.assert_listed(out, err, status)
                after = self.env.proxy_log(s3env.OPEN_PROXY_PORT).count("CONNECT")
                self.assertEqual(after > before, through_proxy)

    def test_failures_give_an_empty_listing(self):
        cases = {
            "wrong proxy password": config("list-bucket", PROXY="127.0.0.1",
                                           PROXYPORT=s3env.AUTH_PROXY_PORT,
                                           PROXYID=s3env.PROXY_USER, PROXYPASS="wrong"),
            "proxy down": config("list-bucket", PROXY="127.0.0.1", PROXYPORT=3199),
            "proxy address not a URL": config("list-bucket", PROXY="127.0.0.1",
                                              PROXYPORT=s3env.AUTH_PROXY_PORT, PROXYID="a b",
                                              PROXYPASS="c"),
            "unknown access key": config("list-bucket", key_id="AKIDWRONG"),
            "wrong secret": config("list-bucket", secret="WRONG"),
            "no credentials": config("list-bucket", key_id="", secret=""),
            "missing bucket": config("no-such-bucket"),
            "empty bucket name": config(""),
        }
        for name, cfg in cases.items():
            with self.subTest(name):
                status, out, err = self.run_with(cfg)
                self.assertNotIn("key {", out)
                self.assertTrue(out.endswith("skey app.zip\n"), out)
                # The panic line, then why the listing failed.
                first, why, end = err.split("\n")
                self.assertEqual(first, "panic: app.zipがBucketに見つかりません")
                self.assertTrue(why.startswith("the bucket listing failed: "), why)
                self.assertEqual(end, "")
                self.assertEqual(status, 2)
        errors = [r.get("error") for r in self.env.requests()]
        self.assertIn("InvalidAccessKeyId", errors)
        self.assertIn("SignatureDoesNotMatch", errors)

    def test_server_certificate_is_verified(self):
        status, out, _ = self.run_with(config("list-bucket"), env={
            "SSL_CERT_FILE": "/dev/null", "SSL_CERT_DIR": "/nonexistent"})
        self.assertNotIn("key {", out)
        self.assertEqual(self.env.requests(), [])

    def test_inherited_https_proxy_wins(self):
        status, out, err = self.run_with(
            config("list-bucket", PROXY="127.0.0.1", PROXYPORT=3199),
            env={"HTTPS_PROXY": f"http://127.0.0.1:{s3env.OPEN_PROXY_PORT}"})
        self.assert_listed(out, err, status)

    def test_shared_credentials_file(self):
        aws = os.path.join(self.app.root, ".aws")
        os.mkdir(aws)
        with open(os.path.join(aws, "credentials"), "w") as f:
            f.write(f"[default]\naws_access_key_id = {s3env.ACCESS_KEY}\n"
                    f"aws_secret_access_key = {s3env.SECRET_KEY}\n")
        status, out, err = self.run_with(config("list-bucket", key_id="", secret=""))
        self.assert_listed(out, err, status)

    def test_instance_metadata_credentials_with_session_token(self):
        self.env.set_keys({"AKIDROLE": {"secret": "ROLESECRET", "token": "ROLETOKEN"}})
        server = ThreadingHTTPServer(("127.0.0.1", 0), FakeMetadata)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        status, out, err = self.run_with(config("list-bucket", key_id="", secret=""), env={
            "AWS_EC2_METADATA_DISABLED": "",
            "AWS_EC2_METADATA_SERVICE_ENDPOINT": f"http://127.0.0.1:{server.server_port}"})
        self.assert_listed(out, err, status)
        self.assertEqual(self.env.requests()[0]["token"], "ROLETOKEN")

    def test_retries_recover(self):
        self.env.faults({"bucket": "list-bucket", "status": 503, "code": "SlowDown", "times": 2},
                        {"bucket": "list-bucket", "status": 500, "empty": True})
        status, out, err = self.run_with(config("list-bucket"))
        self.assertEqual(len(self.env.listing_requests()), 4)
        self.assert_listed(out, err, status)

    def test_answer_cut_mid_body_is_not_retried(self):
        self.env.faults({"bucket": "list-bucket", "path": "^/$", "cut": 300})
        status, out, err = self.run_with(config("list-bucket"))
        self.assertEqual(len(self.env.listing_requests()), 1)
        self.assertNotIn("key {", out)

    def test_retries_give_up_after_four_attempts(self):
        self.env.faults({"bucket": "list-bucket", "status": 500, "empty": True, "times": 10})
        status, out, err = self.run_with(config("list-bucket"))
        self.assertEqual(len(self.env.requests()), 4)
        self.assertNotIn("key {", out)

    def test_a_hostile_error_message_stays_on_its_line(self):
        message = "no&#10;panic: forged line&#13;\u009b31mRED" + "m" * 900000
        self.env.faults({"bucket": "list-bucket", "status": 403,
                         "body": f"<Error><Code>AccessDenied</Code><Message>{message}</Message>"
                                 "</Error>"})
        status, out, err = self.run_with(config("list-bucket"))
        first, why, end = err.split("\n")
        self.assertEqual((status, first, end), (2, "panic: app.zipがBucketに見つかりません", ""))
        self.assertIn("AccessDenied: no\\npanic: forged line\\r\\u009b31mRED", why)
        self.assertIn("m...(cut) (request id ", why)
        self.assertLess(len(why), 2000)

    def test_client_errors_are_not_retried(self):
        for status, code in ((403, "AccessDenied"), (301, "PermanentRedirect")):
            with self.subTest(code):
                self.env.reset()
                self.env.faults({"bucket": "list-bucket", "status": status, "code": code})
                _, out, _ = self.run_with(config("list-bucket"))
                # A redirect without a region is followed by one HEAD of
                # the bucket, which names the region already signed for.
                gets = [r for r in self.env.requests() if r["method"] == "GET"]
                self.assertEqual(len(gets), 1)
                self.assertNotIn("key {", out)


class FakeMetadata(BaseHTTPRequestHandler):
    """The token flow of the instance-metadata service, on loopback."""

    def do_PUT(self):
        if self.path == "/latest/api/token" and self.headers.get(
                "X-aws-ec2-metadata-token-ttl-seconds"):
            return self.answer(b"TOKEN1")
        self.answer(b"", 403)

    def do_GET(self):
        if self.headers.get("X-aws-ec2-metadata-token") != "TOKEN1":
            return self.answer(b"", 401)
        if self.path == "/latest/meta-data/iam/security-credentials/":
            return self.answer(b"test-role")
        if self.path == "/latest/meta-data/iam/security-credentials/test-role":
            return self.answer(b'{"Code": "Success", "AccessKeyId": "AKIDROLE", '
                               b'"SecretAccessKey": "ROLESECRET", "Token": "ROLETOKEN"}')
        self.answer(b"", 404)

    def answer(self, body, status=200):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class BucketFormsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = s3env.environment()

    def setUp(self):
        self.env.reset()
        self.app = AppFolder()
        self.addCleanup(self.app.cleanup)

    def test_more_than_one_page(self):
        self.env.create_bucket("big-bucket")
        # The archive and a watched key sort last, so only the second page
        # holds them.
        keys = [f"obj/{i:04d}" for i in range(1049)] + ["watch.txt", "zzz.zip"]
        for key in keys:
            self.env.put_object("big-bucket", key, s3env.EMPTY_ZIP)
        self.env.put_object("big-bucket", "watch.txt", "obj/1048\nobj/0000\n")
        os.makedirs(os.path.join(self.app.app, "obj"))
        self.app.write("$launcher.ini", config("big-bucket").replace(
            "ZIP = app.zip", "ZIP = zzz.zip").replace("WATCH = missing-watch.txt",
                                                      "WATCH = watch.txt"))
        status, out, err = self.app.run()
        self.assertEqual((status, err), (0, ""), out[-300:])
        self.assertEqual(re.findall(r'^  Key: "(.*)",$', out, re.M), keys)
        self.assertIn("skey zzz.zip\nDownloaded file zzz.zip 22 bytes\nnewhis true\n", out)
        self.assertTrue(out.endswith(
            "skey watch.txt\nDownloaded file watch.txt 18 bytes\n"
            "skey obj/1048\nDownloaded file obj/1048 22 bytes\n"
            "skey obj/0000\nDownloaded file obj/0000 22 bytes\n"), out[-300:])
        queries = [r["query"] for r in self.env.listing_requests()]
        self.assertEqual(len(queries), 2)
        self.assertEqual(queries[0], "")
        self.assertRegex(queries[1], r"^marker=obj%2F\d{4}$")

    def test_dotted_bucket_uses_path_style(self):
        self.env.create_bucket("dotted.bucket")
        self.env.put_object("dotted.bucket", "app.zip", s3env.EMPTY_ZIP)
        self.app.write("$launcher.ini", config("dotted.bucket"))
        status, out, err = self.app.run()
        self.assertIn('  Key: "app.zip",', out)
        self.assertIn("Downloaded file app.zip 22 bytes\n", out)
        hosts = [(r["host"], r["bucket"], r["path"]) for r in self.env.requests()]
        self.assertEqual(hosts, [("s3.amazonaws.com", "dotted.bucket", "/"),
                                 ("s3.amazonaws.com", "dotted.bucket", "/app.zip")])


if __name__ == "__main__":
    unittest.main()
