"""A local S3 environment inside the test's private namespaces.

Inside the network and mount namespace that the test run was started in:
loopback comes up; /etc/hosts is replaced (bind mount) so that
s3.amazonaws.com and the test buckets' virtual hosts are 127.0.0.1; a
throwaway CA is added to a copy of /etc/ssl/certs bind-mounted over the
original. Then front.js (TLS on 127.0.0.1:443, checking signatures, in front
of s3rver, and on 127.0.0.1:9443 as an S3-compatible service named
objects.testcorp.example) and two tinyproxy instances start: 3128 open, 3129 with Basic
authentication. Everything stops when the test process ends.
"""

import atexit
import http.client
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.parse

from harness import require_private_network

HERE = os.path.dirname(os.path.abspath(__file__))
S3ENV_DIR = os.path.join(HERE, "s3env")
CONTROL_PORT = 9000
S3RVER_PORT = 4568
OPEN_PROXY_PORT = 3128
AUTH_PROXY_PORT = 3129
# The same store as an S3-compatible service of a company's own (ENDPOINT).
SERVICE_PORT = 9443
SERVICE_HOST = "objects.testcorp.example"
PROXY_USER, PROXY_PASSWORD = "tester", "pa55word"
ACCESS_KEY, SECRET_KEY = "AKIDTEST", "SECRETTEST"

# Buckets that tests may address by virtual host; each needs a hosts entry.
VIRTUAL_HOST_BUCKETS = ["demo-bucket", "list-bucket", "big-bucket", "empty-bucket",
                        "retry-bucket", "dl-bucket", "cycle-bucket", "zip-bucket",
                        "safe-bucket", "trust-bucket", "win-bucket", "clock-bucket", "watch-bucket",
                        "resume-bucket", "delta-bucket", "kill-bucket",
                        "progress-bucket", "release-bucket", "my-app-bucket", "region-bucket",
                        "signing-bucket"]

# Buckets reached only through a proxy: their names lead the launcher to an
# address where nothing listens (the proxy resolves them itself).
PROXIED_BUCKETS = ["corp-bucket"]
UNREACHABLE_ADDRESS = "127.0.0.2"
# The name of a company's proxy that signs on with Kerberos (corp_proxy.py).
PROXY_HOST = "proxy.testcorp.example"

# Regions a test may place a bucket in (front.js answers as S3 does for it);
# each has its endpoint's names and a place in the certificate.
REGIONS = ["us-east-1", "eu-west-1", "ap-northeast-1", "ap-east-1"]


def bucket_names(buckets):
    """The virtual-host names of `buckets`, global and regional."""
    return [b + suffix for b in buckets
            for suffix in [".s3.amazonaws.com"] + [f".s3.{r}.amazonaws.com" for r in REGIONS]]


# The smallest valid ZIP archive: an end record and nothing else.
EMPTY_ZIP = b"PK\x05\x06" + b"\0" * 18

_instance = None


def environment():
    """The one environment of this test process, started on first use."""
    global _instance
    if _instance is None:
        _instance = S3Environment()
        atexit.register(_instance.stop)
    return _instance


def _run(*cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def _openssl_a_day_ago(*args):
    """Certificates valid from a day ago, so that a launcher whose clock runs
    hours behind still trusts them."""
    _run("faketime", "-f", "-1d", "openssl", *args)


class S3Environment:
    """With `services` false only the names and the trusted test CA are set up
    (the benchmarks bring their own server)."""

    def __init__(self, services=True, extra_hosts=()):
        require_private_network()
        self.dir = tempfile.mkdtemp(prefix="launcher_s3env.")
        os.chmod(self.dir, 0o755)
        self.procs = []
        self._network(extra_hosts)
        self._certificates()
        if services:
            self._start_front()
            self._start_proxies()

    # --- set-up -------------------------------------------------------------

    def _network(self, extra_hosts):
        _run("ip", "link", "set", "lo", "up")
        hosts = os.path.join(self.dir, "hosts")
        # Each bucket also gets the regional name that the AWS tools use.
        names = ["s3.amazonaws.com", PROXY_HOST, SERVICE_HOST]
        names += [f"s3.{r}.amazonaws.com" for r in REGIONS]
        names += bucket_names(VIRTUAL_HOST_BUCKETS + list(extra_hosts))
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost " + " ".join(names) + "\n::1 localhost\n")
            f.write(UNREACHABLE_ADDRESS + " " + " ".join(bucket_names(PROXIED_BUCKETS)) + "\n")
        _run("mount", "--bind", hosts, "/etc/hosts")

    def _certificates(self):
        d = self.dir
        ca_key, ca_pem = f"{d}/ca.key", f"{d}/ca.pem"
        self.ca_pem = ca_pem
        _openssl_a_day_ago("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
                           "-out", ca_pem, "-days", "3", "-subj", "/CN=launcher test CA")
        self.server_key, self.server_pem = f"{d}/server.key", f"{d}/server.pem"
        with open(f"{d}/san.ext", "w") as f:
            regional = [f"DNS:s3.{r}.amazonaws.com,DNS:*.s3.{r}.amazonaws.com" for r in REGIONS]
            f.write("subjectAltName=DNS:s3.amazonaws.com,DNS:*.s3.amazonaws.com,"
                    + ",".join(regional) + f",DNS:{SERVICE_HOST}\n")
        _openssl_a_day_ago("req", "-newkey", "rsa:2048", "-nodes", "-keyout", self.server_key,
                           "-out", f"{d}/server.csr", "-subj", "/CN=s3.amazonaws.com")
        _openssl_a_day_ago("x509", "-req", "-in", f"{d}/server.csr", "-CA", ca_pem, "-CAkey",
                           ca_key, "-CAcreateserial", "-out", self.server_pem, "-days", "3",
                           "-extfile", f"{d}/san.ext")
        certs = f"{d}/certs"
        shutil.copytree("/etc/ssl/certs", certs, symlinks=True)
        bundle = os.path.join(certs, "ca-certificates.crt")
        content = ""
        if os.path.exists(bundle):
            with open(bundle) as f:
                content = f.read()
        if os.path.lexists(bundle):
            os.remove(bundle)
        with open(bundle, "w") as f, open(ca_pem) as ca:
            f.write(content + ca.read())
        shutil.copy(ca_pem, os.path.join(certs, "launcher-test-ca.pem"))
        _run("openssl", "rehash", certs)
        _run("mount", "--bind", certs, "/etc/ssl/certs")

    def _start(self, cmd, ready=None, log_name=None):
        log = open(os.path.join(self.dir, log_name or os.path.basename(cmd[0]) + ".log"), "w")
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE if ready else log, stderr=log,
                                text=True)
        log.close()  # the child holds its own copy
        self.procs.append(proc)
        if ready:
            line = proc.stdout.readline()
            if line.strip() != ready:
                raise RuntimeError(f"{cmd[0]} did not start: {line!r}; see {log.name}")
        return proc

    def _start_front(self):
        modules = os.path.join(S3ENV_DIR, "node_modules")
        if not os.path.isdir(modules):
            raise RuntimeError("run `npm ci` in tests/e2e/s3env first (./test.sh does)")
        data = os.path.join(self.dir, "s3rver")
        os.mkdir(data)
        self._start(["node", os.path.join(S3ENV_DIR, "front.js"), self.server_pem,
                     self.server_key, data, str(CONTROL_PORT), str(S3RVER_PORT),
                     str(SERVICE_PORT)], ready="ready",
                    log_name="front.log")

    def _start_proxies(self):
        for port, auth in ((OPEN_PROXY_PORT, False), (AUTH_PROXY_PORT, True)):
            log = os.path.join(self.dir, f"tinyproxy-{port}.log")
            open(log, "w").close()
            os.chmod(log, 0o666)
            conf = os.path.join(self.dir, f"tinyproxy-{port}.conf")
            with open(conf, "w") as f:
                f.write(f"User nobody\nGroup nogroup\nPort {port}\nListen 127.0.0.1\n"
                        f"Timeout 120\nAllow 127.0.0.1\nConnectPort 443\n"
                        f"ConnectPort {SERVICE_PORT}\nMaxClients 50\n"
                        f"LogFile \"{log}\"\nLogLevel Info\n")
                if auth:
                    f.write(f"BasicAuth {PROXY_USER} {PROXY_PASSWORD}\n")
            self._start(["tinyproxy", "-d", "-c", conf], log_name=f"tinyproxy-{port}.out")
        for port in (OPEN_PROXY_PORT, AUTH_PROXY_PORT, 443):
            self._wait_port(port)

    @staticmethod
    def _wait_port(port):
        import socket
        for _ in range(100):
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    return
            time.sleep(0.05)
        raise RuntimeError(f"nothing listens on port {port}")

    def stop(self):
        for proc in self.procs:
            proc.terminate()
        for proc in self.procs:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
            if proc.stdout:
                proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    # --- control ------------------------------------------------------------

    def _call(self, port, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request(method, path, body=body)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        if resp.status >= 300:
            raise RuntimeError(f"{method} {path}: {resp.status} {data[:200]!r}")
        return data

    def reset(self):
        self._call(CONTROL_PORT, "POST", "/reset")
        self.set_keys({ACCESS_KEY: {"secret": SECRET_KEY}})

    def place_buckets(self, buckets, service=None):
        """Puts buckets in regions: {bucket: {"region": r, "form": f}} (see
        regionAnswer in front.js); `service`: the region the S3-compatible
        service signs for. A reset puts every bucket back in us-east-1."""
        self._call(CONTROL_PORT, "POST", "/regions",
                   json.dumps({"buckets": buckets, "service": service}))

    def faults(self, *rules):
        self._call(CONTROL_PORT, "POST", "/faults", json.dumps(list(rules)))

    def describe_objects(self, *objects):
        """What S3 would say of objects besides their bytes: [{bucket, key,
        etag?, checksum?: {algorithm, type?, value?}}] (see front.js)."""
        self._call(CONTROL_PORT, "POST", "/objects", json.dumps(list(objects)))

    def empty_bucket_descriptions(self):
        self._call(CONTROL_PORT, "DELETE", "/objects")

    def set_keys(self, keys):
        self._call(CONTROL_PORT, "POST", "/credentials", json.dumps(keys))

    def requests(self):
        return json.loads(self._call(CONTROL_PORT, "GET", "/log"))

    def listing_requests(self):
        return [r for r in self.requests() if r["path"] == "/"]

    def object_requests(self, path):
        """The GET requests for one key, by its path as sent ("/conf/app.ini")."""
        return [r for r in self.requests() if r["path"] == path]

    def proxy_log(self, port):
        with open(os.path.join(self.dir, f"tinyproxy-{port}.log")) as f:
            return f.read()

    # --- the object store, behind the front (no signature needed) ----------

    def create_bucket(self, bucket):
        try:
            self._call(S3RVER_PORT, "PUT", "/" + urllib.parse.quote(bucket, safe=""))
        except RuntimeError as e:
            if "BucketAlreadyOwnedByYou" not in str(e) and "BucketAlreadyExists" not in str(e):
                raise

    def put_object(self, bucket, key, data):
        if isinstance(data, str):
            data = data.encode()
        path = "/" + urllib.parse.quote(bucket, safe="") + "/" + urllib.parse.quote(key, safe="/")
        self._call(S3RVER_PORT, "PUT", path, data)

    def empty_bucket(self, bucket):
        import xml.etree.ElementTree as ET
        self._call(CONTROL_PORT, "DELETE", "/objects")
        quoted = "/" + urllib.parse.quote(bucket, safe="")
        while True:
            root = ET.fromstring(self._call(S3RVER_PORT, "GET", quoted))
            keys = [e.text for e in root.iter() if e.tag.endswith("}Key") or e.tag == "Key"]
            if not keys:
                return
            for key in keys:
                self.delete_object(bucket, key)

    def delete_object(self, bucket, key):
        path = "/" + urllib.parse.quote(bucket, safe="") + "/" + urllib.parse.quote(key, safe="/")
        self._call(S3RVER_PORT, "DELETE", path)
