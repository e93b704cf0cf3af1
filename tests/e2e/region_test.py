"""A bucket in another region, found from S3's answers and remembered, and an
S3-compatible service named by ENDPOINT."""

import json
import os
import unittest

import apps
import s3env

SERVICE = f"https://{s3env.SERVICE_HOST}:{s3env.SERVICE_PORT}"


def host_of(bucket, region):
    return f"{bucket}.s3.{region}.amazonaws.com"


class RegionCases:
    """Needs from the class it is mixed into: self.BUCKET (a name with
    regional host entries), self.app, self.env, self.path(rel), and
    self.config(**settings) giving a configuration of self.BUCKET; `RUN_ENV`
    is added to each run's environment."""

    RUN_ENV = {}

    def setUp(self):
        super().setUp()
        self.env.put_object(self.BUCKET, "app.zip", apps.zip_bytes({"README": b"sample"}))
        self.env.put_object(self.BUCKET, "watch.txt", "conf.ini\n")
        self.env.put_object(self.BUCKET, "conf.ini", "v1")

    def run_launcher(self, placed=None, service=None, env=None, **settings):
        """One run with the buckets placed as `placed`; returns its requests."""
        self.env.reset()
        self.env.place_buckets(placed or {}, service)
        self.app.write("$launcher.ini", self.config(**settings))
        status, out, err = self.app.run(env={**self.RUN_ENV, **(env or {})})
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(apps.read(self.path("conf.ini")), "v1")
        return self.env.requests()

    def remembered(self):
        return json.loads(apps.read(self.path("his.json.region")))

    def assert_served_in(self, requests, host, region):
        """Every request that S3 served went to `host`, signed for `region`."""
        served = [r for r in requests if r["status"] not in (301, 400)]
        self.assertTrue(served)
        for r in served:
            self.assertEqual((r["host"], r["scope"]), (host, region), r)

    def test_each_answer_form_costs_the_first_run_one_round_trip(self):
        cases = [  # form, region, the requests S3 refuses before serving
            ("redirect", "eu-west-1", [("GET", 301)]),
            ("redirect-body", "eu-west-1", [("GET", 301)]),
            ("malformed", "ap-northeast-1", [("GET", 400)]),
            ("illegal", "ap-east-1", [("GET", 400), ("HEAD", 301)]),
        ]
        for form, region, refused in cases:
            with self.subTest(form):
                for name in ("his.json", "his.json.region"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                placed = {self.BUCKET: {"region": region, "form": form}}
                first = self.run_launcher(placed)
                self.assertEqual([(r["method"], r["status"]) for r in first
                                  if r["status"] in (301, 400)], refused)
                self.assertEqual(first[0]["host"], f"{self.BUCKET}.s3.amazonaws.com")
                self.assert_served_in(first, host_of(self.BUCKET, region), region)
                self.assertEqual(self.remembered(),
                                 {"bucket": self.BUCKET, "endpoint": "", "region": region})
                # The next run goes there at once.
                second = self.run_launcher(placed)
                self.assertEqual([r["path"] for r in second], ["/"])
                self.assert_served_in(second, host_of(self.BUCKET, region), region)

    def test_a_remembered_region_that_s3_contradicts_is_learned_again(self):
        self.run_launcher({self.BUCKET: {"region": "eu-west-1", "form": "redirect"}})
        # The bucket moves; the remembered region's endpoint redirects.
        moved = {self.BUCKET: {"region": "ap-northeast-1", "form": "illegal"}}
        requests = self.run_launcher(moved)
        self.assertEqual([(r["host"], r["status"]) for r in requests][0],
                         (host_of(self.BUCKET, "eu-west-1"), 301))
        self.assert_served_in(requests, host_of(self.BUCKET, "ap-northeast-1"), "ap-northeast-1")
        self.assertEqual(self.remembered()["region"], "ap-northeast-1")

    def test_region_configured(self):
        requests = self.run_launcher({self.BUCKET: {"region": "eu-west-1", "form": "illegal"}},
                                     REGION="eu-west-1")
        self.assert_served_in(requests, host_of(self.BUCKET, "eu-west-1"), "eu-west-1")
        self.assertEqual(len(requests), 4)  # the listing and the three objects, nothing else
        self.assertFalse(os.path.exists(self.path("his.json.region")))

    def test_s3_compatible_service(self):
        requests = self.run_launcher(service="zone-a", ENDPOINT=SERVICE, REGION="zone-a")
        self.assertEqual({r["host"] for r in requests},
                         {f"{s3env.SERVICE_HOST}:{s3env.SERVICE_PORT}"})
        self.assertEqual({r["scope"] for r in requests}, {"zone-a"})
        # Path style: the bucket leads every path.
        self.assertEqual([r["path"] for r in requests], ["/", "/app.zip", "/watch.txt", "/conf.ini"])
        self.assertEqual({r["bucket"] for r in requests}, {self.BUCKET})

    def test_s3_compatible_service_through_the_proxy_rules(self):
        proxy = {"PROXY": "127.0.0.1", "PROXYPORT": str(s3env.OPEN_PROXY_PORT)}
        connect = f"CONNECT {s3env.SERVICE_HOST}:{s3env.SERVICE_PORT}"
        before = self.env.proxy_log(s3env.OPEN_PROXY_PORT).count(connect)
        self.run_launcher(ENDPOINT=SERVICE, **proxy)
        through = self.env.proxy_log(s3env.OPEN_PROXY_PORT).count(connect)
        self.assertGreater(through, before)
        self.run_launcher(ENDPOINT=SERVICE, env={"NO_PROXY": s3env.SERVICE_HOST}, **proxy)
        self.assertEqual(self.env.proxy_log(s3env.OPEN_PROXY_PORT).count(connect), through)

    def test_an_endpoint_that_is_no_https_address_ends_the_run_before_any_request(self):
        for endpoint, why in (("http://objects.example", "it does not begin with https://"),
                              (SERVICE + "/bucket", "it holds more than a host and a port"),
                              ("https://u:s3cret@objects.example", "it holds a user part"),
                              ("https://objects.example:99999",
                               "its port is not a number from 1 to 65535")):
            with self.subTest(endpoint):
                self.env.reset()
                self.app.write("$launcher.ini", self.config(ENDPOINT=endpoint))
                status, out, err = self.app.run()
                self.assertEqual((status, err), (
                    2, f"panic: ENDPOINT is not an https://host[:port] address: {why}\n"))
                self.assertTrue(out.endswith(f"bucket {self.BUCKET}\n"), out)
                self.assertEqual(self.env.requests(), [])


class RegionTest(RegionCases, apps.BucketTest):
    BUCKET = "region-bucket"

    def config(self, **settings):
        return apps.config(self.BUCKET, CMD="", **settings)


if __name__ == "__main__":
    unittest.main()
