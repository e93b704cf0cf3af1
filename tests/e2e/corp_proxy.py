"""A company's proxy for the tests: Debian's squid on loopback, signing on
with Basic and NTLM through tests/e2e/s3env/proxy_sign_on.py on one port and
open to all on another.

The launcher must reach the proxied buckets (s3env.PROXIED_BUCKETS) through
it: the launcher's /etc/hosts sends their names to an address where nothing
listens, while squid resolves them from a hosts file of its own.
Its access log shows each CONNECT with its status, user and the scheme of
the Proxy-Authorization header it carried; the sign-on log each check.
"""

import json
import os
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HELPER = os.path.join(HERE, "s3env", "proxy_sign_on.py")

BASIC_USER, BASIC_PASSWORD = "basicuser", "basic-pa55"
NTLM_USER, NTLM_PASSWORD = "ntlmuser", "ntlm-Pa55word"


class CorporateProxy:
    def __init__(self, port, open_port, names):
        if not shutil.which("squid"):
            raise RuntimeError("squid is missing (./test.sh installs it)")
        self.port, self.open_port = port, open_port
        self.dir = tempfile.mkdtemp(prefix="launcher_squid.")
        os.chmod(self.dir, 0o777)
        d = self.dir
        with open(f"{d}/hosts", "w") as f:
            f.write("127.0.0.1 localhost " + " ".join(names) + "\n")
        for scheme, users in (("basic", {BASIC_USER: BASIC_PASSWORD}),
                              ("ntlm", {NTLM_USER: NTLM_PASSWORD})):
            with open(f"{d}/{scheme}.json", "w") as f:
                json.dump(users, f)
        for log in ("access.log", "sign_on.log", "cache.log"):
            open(f"{d}/{log}", "w").close()
            os.chmod(f"{d}/{log}", 0o666)
        # squid runs its helpers as its own user, which may not reach this
        # tree or a Python of root's: Debian's Python and a copy beside it.
        python = "/usr/bin/python3"
        helper = f"{d}/proxy_sign_on.py"
        shutil.copy(HELPER, helper)
        with open(f"{d}/squid.conf", "w") as f:
            f.write(f"""http_port 127.0.0.1:{port}
http_port 127.0.0.1:{open_port}
pid_filename {d}/squid.pid
cache_log {d}/cache.log
logformat connects %rm %ru %>Hs user=%un auth=%{{Proxy-Authorization}}>h port=%lp
access_log stdio:{d}/access.log connects
cache_effective_user proxy
hosts_file {d}/hosts
dns_nameservers 127.0.0.9
cache deny all
cache_mem 8 MB
coredump_dir {d}
shutdown_lifetime 0 seconds
auth_param ntlm program {python} {helper} ntlm {d}/ntlm.json {d}/sign_on.log
auth_param ntlm children 2
auth_param basic program {python} {helper} basic {d}/basic.json {d}/sign_on.log
auth_param basic children 2
auth_param basic realm launcher tests
acl SSL_ports port 443
acl signed_on proxy_auth REQUIRED
acl open_port localport {open_port}
http_access deny CONNECT !SSL_ports
http_access allow open_port
http_access allow signed_on
http_access deny all
""")
        with open(f"{d}/squid.out", "w") as out:
            self.proc = subprocess.Popen(["squid", "-N", "-f", f"{d}/squid.conf"], stdout=out,
                                         stderr=subprocess.STDOUT)
        self._wait()

    def _wait(self):
        import socket
        for _ in range(200):
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        with open(f"{self.dir}/cache.log") as f:
            raise RuntimeError("squid did not start: " + f.read()[-2000:])

    def connects(self, port=None):
        """Each CONNECT: (target, status, user, scheme of its Proxy-Authorization)
        on `port` (the sign-on port by default)."""
        self._settle()
        out = []
        with open(f"{self.dir}/access.log") as f:
            for line in f:
                words = line.split()
                if len(words) < 6 or words[0] != "CONNECT":
                    continue
                if words[5] != f"port={port or self.port}":
                    continue
                user = words[3].removeprefix("user=")
                auth = words[4].removeprefix("auth=").split("%20")[0]
                out.append((words[1], int(words[2]), "" if user == "-" else user,
                            "" if auth == "-" else auth))
        return out

    def _settle(self):
        """squid logs a CONNECT when its tunnel closes, a moment after the
        launcher ends: waits until the log has not grown for 0.3 s (at most
        3 s)."""
        path, size, still = f"{self.dir}/access.log", -1, 0
        for _ in range(30):
            now = os.path.getsize(path)
            still = still + 1 if now == size and now > 0 else 0
            if still == 3:
                return
            size = now
            time.sleep(0.1)

    def sign_ons(self):
        with open(f"{self.dir}/sign_on.log") as f:
            return f.read().splitlines()

    def clear_logs(self):
        for log in ("access.log", "sign_on.log"):
            open(f"{self.dir}/{log}", "w").close()

    def stop(self):
        # squid keeps running for a while after SIGTERM; it holds nothing
        # worth a clean shutdown, and its helpers end with its pipes.
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
