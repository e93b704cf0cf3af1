"""A second, real S3 implementation for the end-to-end tests: Ceph's object
gateway (radosgw, from Debian's packages) over a one-node cluster that keeps
its objects in memory (one monitor, one OSD on memstore, no manager),
started inside the test's own namespaces on loopback and stopped with the
test process.

It serves TLS on SERVICE_HOST:PORT with the local S3 environment's
certificate, in path style, for the test key pair. Objects are put with the
aws CLI. Its log (debug level 20) records each request's Range header,
which `ranges` reads back.
"""

import atexit
import os
import re
import shutil
import subprocess
import tempfile
import time
import uuid

import s3env

PORT = 7480
MON_PORT = 6789
ENDPOINT = f"https://{s3env.SERVICE_HOST}:{PORT}"


def available():
    return shutil.which("radosgw") is not None and shutil.which("ceph-osd") is not None


class CephGateway:
    def __init__(self, env):
        self.env = env
        self.dir = tempfile.mkdtemp(prefix="launcher_ceph.")
        self.conf = os.path.join(self.dir, "ceph.conf")
        self.log = os.path.join(self.dir, "log", "client.rgw.log")
        atexit.register(self.stop)
        started = time.monotonic()
        try:
            self._configure()
            self._start_cluster()
            self._start_gateway()
        except BaseException:
            self.stop()  # nothing of a cluster that did not come up stays
            raise
        self.start_seconds = time.monotonic() - started

    @classmethod
    def start(cls, env, attempts=2):
        """A gateway; a cluster that fails to come up (once, on a loaded
        machine, the OSD's first report was refused) is started afresh, at
        most `attempts` times in all."""
        for attempt in range(1, attempts + 1):
            try:
                return cls(env)
            except RuntimeError as failure:
                if attempt == attempts:
                    raise
                print(f"\nthe cluster did not come up, starting it again: {failure}")

    def _configure(self):
        d = self.dir
        for sub in ("run", "log", "mon", "osd0"):
            os.mkdir(os.path.join(d, sub))
        self.fsid = str(uuid.uuid4())
        with open(self.conf, "w") as f:
            f.write(f"""[global]
fsid = {self.fsid}
mon host = v1:127.0.0.1:{MON_PORT}
auth cluster required = none
auth service required = none
auth client required = none
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
mon max pg per osd = 1000
osd crush chooseleaf type = 0
mon allow pool size one = true
mon warn on pool no redundancy = false
run dir = {d}/run
admin socket = {d}/run/$name.asok
log file = {d}/log/$name.log
pid file = {d}/run/$name.pid
osd objectstore = memstore
memstore device bytes = 1073741824
osd data = {d}/osd$id
mon data = {d}/mon
ms bind ipv6 = false
ms bind msgr2 = false
[client.rgw]
rgw frontends = beast ssl_endpoint=127.0.0.1:{PORT} ssl_certificate={self.env.server_pem} ssl_private_key={self.env.server_key}
debug rgw = 20
""")

    def _run(self, *cmd, timeout=60):
        proc = subprocess.run(cmd, capture_output=True, timeout=timeout, cwd=self.dir)
        if proc.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)}: exit status {proc.returncode}: "
                               f"{proc.stderr.decode(errors='replace')[-2000:]}")
        return proc.stdout.decode()

    def _ceph(self, *args):
        """A cluster command, asked again while the monitor is still coming
        up (on a busy machine it may refuse for a few seconds)."""
        deadline = time.monotonic() + 60
        while True:
            try:
                return self._run("ceph", "-c", self.conf, "--connect-timeout", "30", *args)
            except (RuntimeError, subprocess.TimeoutExpired):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)

    def _start_cluster(self):
        d = self.dir
        keyring = os.path.join(d, "keyring")
        self._run("ceph-authtool", "--create-keyring", keyring, "--gen-key", "-n", "mon.",
                  "--cap", "mon", "allow *")
        monmap = os.path.join(d, "monmap")
        self._run("monmaptool", "--create", "--add", "a", f"v1:127.0.0.1:{MON_PORT}", "--fsid",
                  self.fsid, monmap)
        self._run("ceph-mon", "-c", self.conf, "--mkfs", "-i", "a", "--monmap", monmap,
                  "--keyring", keyring)
        self._run("ceph-mon", "-c", self.conf, "-i", "a")  # daemonizes
        # With its uuid, creating the OSD is the same request when asked again.
        osd_uuid = str(uuid.uuid4())
        self._ceph("osd", "create", osd_uuid, "0")
        self._run("ceph-osd", "-c", self.conf, "-i", "0", "--mkfs", "--osd-uuid", osd_uuid)
        self._run("ceph-osd", "-c", self.conf, "-i", "0")
        self._ceph("osd", "crush", "add", "osd.0", "1", "root=default", "host=localhost")

    def _start_gateway(self):
        self._run("radosgw", "-c", self.conf, "-n", "client.rgw")
        deadline = time.monotonic() + 60
        while True:
            try:
                self._run("radosgw-admin", "-c", self.conf, "user", "create", "--uid=launcher",
                          "--display-name=launcher", f"--access-key={s3env.ACCESS_KEY}",
                          f"--secret={s3env.SECRET_KEY}")
                break
            except (RuntimeError, subprocess.TimeoutExpired):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)
        with open(os.path.join(self.dir, "aws.conf"), "w") as f:
            # One PUT per object, as the README's publishing steps do.
            f.write("[default]\nregion = us-east-1\ns3 =\n  addressing_style = path\n"
                    "  multipart_threshold = 1GB\n")
        deadline = time.monotonic() + 60
        while True:
            try:
                self.aws("s3api", "list-buckets")
                return
            except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)

    def aws(self, *args):
        env = {"PATH": "/usr/bin:/bin", "HOME": self.dir,
               "AWS_CONFIG_FILE": os.path.join(self.dir, "aws.conf"),
               "AWS_ACCESS_KEY_ID": s3env.ACCESS_KEY, "AWS_SECRET_ACCESS_KEY": s3env.SECRET_KEY,
               "AWS_EC2_METADATA_DISABLED": "true", "AWS_PAGER": "",
               "AWS_CA_BUNDLE": self.env.ca_pem}
        return subprocess.run(["aws", "--endpoint-url", ENDPOINT, *args], env=env, check=True,
                              capture_output=True, timeout=120).stdout.decode()

    def create_bucket(self, bucket):
        self.aws("s3api", "create-bucket", "--bucket", bucket)

    def put_objects(self, bucket, files):
        """Uploads {key: bytes}, one PUT each, in one run of the aws CLI."""
        src = tempfile.mkdtemp(prefix="launcher_ceph_put.", dir=self.dir)
        for key, data in files.items():
            path = os.path.join(src, key)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        self.aws("s3", "cp", "--recursive", "--only-show-errors", src, f"s3://{bucket}/")
        shutil.rmtree(src)

    def log_mark(self):
        return os.path.getsize(self.log)

    def ranges(self, path, since=0):
        """The Range of each GET of `path` ("/bucket/key") logged after
        `since` (a log_mark), in order; None for a GET without one."""
        with open(self.log, "rb") as f:
            f.seek(since)
            text = f.read().decode(errors="replace")
        # Each request's environment is logged a variable a line, in name
        # order (HTTP_RANGE before REQUEST_METHOD and REQUEST_URI), by the
        # thread serving it; threads interleave.
        found, pending = [], {}
        for line in text.split("\n"):
            m = re.match(r"\S+ (\S+) 20 ([A-Z][A-Z0-9_]*)=(.*)$", line)
            if not m:
                continue
            thread, name, value = m.groups()
            request = pending.setdefault(thread, {})
            request[name] = value
            if name == "REQUEST_URI":
                del pending[thread]
                if request.get("REQUEST_METHOD") == "GET" and value.split("?")[0] == path:
                    found.append(request.get("HTTP_RANGE"))
        return found

    def stop(self):
        for name in ("client.rgw", "osd.0", "mon.a"):
            try:
                with open(os.path.join(self.dir, "run", f"{name}.pid")) as f:
                    os.kill(int(f.read().strip()), 9)
            except (OSError, ValueError):
                pass
        shutil.rmtree(self.dir, ignore_errors=True)
