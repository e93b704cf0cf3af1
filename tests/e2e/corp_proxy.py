"""A company's proxy for the tests: Debian's squid on loopback, signing on
with Negotiate (Kerberos, a realm of its own), NTLM and Basic (through
tests/e2e/s3env/proxy_sign_on.py) on one port and open to all on another.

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

import s3env

HERE = os.path.dirname(os.path.abspath(__file__))
HELPER = os.path.join(HERE, "s3env", "proxy_sign_on.py")

BASIC_USER, BASIC_PASSWORD = "basicuser", "basic-pa55"
NTLM_USER, NTLM_PASSWORD = "ntlmuser", "ntlm-Pa55word"
# Negotiate: the proxy's name (in s3env's hosts file), its Kerberos realm and
# the signed-in user, whose ticket the launcher's user holds.
PROXY_HOST = s3env.PROXY_HOST
REALM = "TESTCORP.EXAMPLE"
KERBEROS_USER = "winuser"


class Kerberos:
    """A realm of its own: an MIT KDC on 127.0.0.1:88, the proxy's service
    key in a keytab and a ticket for KERBEROS_USER in a credential cache
    (about a second to set up). `client_env` is what a signed-in user's
    programs have."""

    def __init__(self, d):
        self.dir = d
        with open(f"{d}/krb5.conf", "w") as f:
            f.write(f"""[libdefaults]
 default_realm = {REALM}
 dns_lookup_kdc = false
 dns_lookup_realm = false
 rdns = false
 dns_canonicalize_hostname = false
 udp_preference_limit = 1
[realms]
 {REALM} = {{
  kdc = 127.0.0.1:88
 }}
[domain_realm]
 .testcorp.example = {REALM}
""")
        with open(f"{d}/kdc.conf", "w") as f:
            f.write(f"""[kdcdefaults]
 kdc_ports = 88
 kdc_tcp_ports = 88
[realms]
 {REALM} = {{
  database_name = {d}/principal
  key_stash_file = {d}/stash
  acl_file = {d}/kadm5.acl
 }}
[logging]
 kdc = FILE:{d}/kdc.log
""")
        open(f"{d}/kadm5.acl", "w").close()
        self.env = dict(os.environ, KRB5_CONFIG=f"{d}/krb5.conf", KRB5_KDC_PROFILE=f"{d}/kdc.conf",
                        KRB5CCNAME=f"FILE:{d}/ccache", KRB5RCACHETYPE="none")
        self.client_env = {k: self.env[k] for k in ("KRB5_CONFIG", "KRB5CCNAME")}
        self.keytab = f"{d}/proxy.keytab"
        self.service = f"HTTP/{PROXY_HOST}@{REALM}"

        def run(*cmd):
            subprocess.run(cmd, env=self.env, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=60)

        def admin(query):
            run("kadmin.local", "-r", REALM, "-q", query)

        run("kdb5_util", "-r", REALM, "create", "-s", "-P", "master-pa55")
        admin(f"addprinc -randkey {KERBEROS_USER}")
        admin(f"addprinc -randkey HTTP/{PROXY_HOST}")
        admin(f"ktadd -k {self.keytab} HTTP/{PROXY_HOST}")
        admin(f"ktadd -norandkey -k {d}/user.keytab {KERBEROS_USER}")
        os.chmod(self.keytab, 0o644)
        with open(f"{d}/kdc.out", "w") as out:
            self.proc = subprocess.Popen(["krb5kdc", "-n"], env=self.env, stdout=out,
                                         stderr=subprocess.STDOUT)
        for _ in range(100):
            try:
                run("kinit", "-k", "-t", f"{d}/user.keytab", KERBEROS_USER)
                break
            except subprocess.CalledProcessError:
                time.sleep(0.05)
        else:
            raise RuntimeError("no ticket from the test KDC; see " + f"{d}/kdc.log")

    def stop(self):
        self.proc.kill()
        self.proc.wait()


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
        self.kerberos = Kerberos(d)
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
auth_param negotiate program /usr/lib/squid/negotiate_kerberos_auth -k {self.kerberos.keytab} -s {self.kerberos.service}
auth_param negotiate children 2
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
                                         stderr=subprocess.STDOUT, env=self.kerberos.env)
        self._wait()

    def _wait(self):
        import socket
        for _ in range(600):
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
        self.kerberos.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
