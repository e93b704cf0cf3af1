"""A company's proxy that wants its users to sign on: Basic goes with the
first CONNECT when a user is configured, and a 407 that offers NTLM is
answered with the same user and password. The proxied bucket cannot be
reached directly, so only the proxy's path can succeed. The cases are
shared: ProxyTest runs them on the Linux program, windows_test's
WindowsProxyTest on launcher.exe under Wine."""

import atexit
import unittest

import apps
import corp_proxy
import s3env

BUCKET = "corp-bucket"
PORT = 3130
OPEN_PORT = 3131

_proxy = None


def corporate_proxy():
    """The one squid of this test process, started on first use."""
    global _proxy
    if _proxy is None:
        _proxy = corp_proxy.CorporateProxy(PORT, OPEN_PORT, s3env.bucket_names(s3env.PROXIED_BUCKETS))
        atexit.register(_proxy.stop)
    return _proxy


class ProxyCases:
    """Needs from the class it is mixed into: self.app, self.publish(key,
    data), self.config(**settings) for the proxied bucket and
    self.run_launcher(env=...) giving (status, out, err)."""

    def setUp(self):
        super().setUp()
        self.proxy = corporate_proxy()
        self.proxy.clear_logs()
        self.publish("app.zip", apps.zip_bytes({"README": b"through the proxy"}))
        self.publish("watch.txt", "")

    def through_proxy(self, user, password):
        return self.config(PROXY="127.0.0.1", PROXYPORT=str(PORT), PROXYID=user,
                           PROXYPASS=password)

    def assert_fetched(self, status, out, err):
        self.assertEqual(err, "", out)
        self.assertIn("skey app.zip\n", out)
        self.assertEqual(apps.read(self.path("README")), "through the proxy")

    def test_direct_path_is_blocked(self):
        self.app.write("$launcher.ini", self.config())
        status, out, err = self.run_launcher()
        self.assertEqual(status, 2, out)
        self.assertEqual(self.proxy.connects(), [])

    def test_basic_goes_with_the_first_connect(self):
        self.app.write("$launcher.ini", self.through_proxy(corp_proxy.BASIC_USER,
                                                           corp_proxy.BASIC_PASSWORD))
        self.assert_fetched(*self.run_launcher())
        connects = self.proxy.connects()
        self.assertTrue(connects)
        for target, status, user, scheme in connects:
            self.assertEqual((status, user, scheme), (200, corp_proxy.BASIC_USER, "Basic"))

    def test_ntlm_answers_the_407_with_the_same_user(self):
        self.app.write("$launcher.ini", self.through_proxy(corp_proxy.NTLM_USER,
                                                           corp_proxy.NTLM_PASSWORD))
        status, out, err = self.run_launcher()
        self.assert_fetched(status, out, err)
        self.assertNotIn(corp_proxy.NTLM_PASSWORD, out + err)
        connects = self.proxy.connects()
        # Basic first, refused; then NTLM, once for the whole run's
        # connections to learn it.
        self.assertEqual(connects[0][1:], (407, corp_proxy.NTLM_USER, "Basic"))
        self.assertEqual(sum(1 for c in connects if c[3] == "Basic"), 1)
        granted = [c for c in connects if c[1] == 200]
        self.assertTrue(granted)
        for target, status, user, scheme in granted:
            self.assertEqual((user, scheme), (corp_proxy.NTLM_USER, "NTLM"))
            self.assertTrue(target.startswith(BUCKET + ".s3.amazonaws.com:443"), target)
        self.assertIn(f"NTLM {corp_proxy.NTLM_USER} OK", self.proxy.sign_ons())

    def test_a_refused_sign_on_names_the_proxy_and_the_scheme(self):
        self.app.write("$launcher.ini", self.through_proxy(corp_proxy.NTLM_USER, "wrong"))
        status, out, err = self.run_launcher()
        self.assertEqual(status, 2, out)
        self.assertIn(f"(proxy http://127.0.0.1:{PORT}, NTLM)", err)
        self.assertNotIn("wrong", err.replace("wrong password", ""))
        self.assertIn(f"NTLM {corp_proxy.NTLM_USER} ERR wrong password", self.proxy.sign_ons())


    def test_negotiate_signs_on_as_the_signed_in_user(self):
        self.app.write("$launcher.ini", self.config(PROXY=corp_proxy.PROXY_HOST,
                                                    PROXYPORT=str(PORT)))
        status, out, err = self.run_launcher(env=self.proxy.kerberos.client_env)
        self.assert_fetched(status, out, err)
        connects = self.proxy.connects()
        # No user: the first CONNECT carries nothing and meets the 407.
        self.assertEqual(connects[0][1:], (407, "", ""))
        granted = [c for c in connects if c[1] == 200]
        self.assertTrue(granted)
        for target, status, user, scheme in granted:
            self.assertEqual((user, scheme), (f"{corp_proxy.KERBEROS_USER}@{corp_proxy.REALM}",
                                              "Negotiate"))


class ProxyTest(ProxyCases, apps.BucketTest):
    BUCKET = BUCKET

    def config(self, **settings):
        return apps.config(BUCKET, CMD="", **settings)

    def publish(self, key, data):
        self.env.put_object(BUCKET, key, data)

    def run_launcher(self, env=None):
        self.env.reset()
        return self.app.run(env=env)


if __name__ == "__main__":
    unittest.main()
