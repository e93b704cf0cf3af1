"""The release's Linux program on a system that is not Debian: run inside an
empty root file system that holds only the program, the application folder,
a CA bundle where Fedora and RHEL keep theirs, the name mapping that stands in
for DNS, and the null device. Needs LAUNCHER_RELEASE_DIR (tools/release.sh's
output folder); skipped without it."""

import glob
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import apps
import corp_proxy
import proxy_test
import s3env
from harness import require_private_network

BUCKET = "release-bucket"
RELEASE_DIR = os.environ.get("LAUNCHER_RELEASE_DIR")

# The application: a program with no library at all, which records that it
# ran and with which arguments.
APP_SOURCE = r"""
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char** argv) {
  int fd = open("ran.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (int i = 1; i < argc; ++i) { write(fd, argv[i], strlen(argv[i])); write(fd, "\n", 1); }
  return close(fd);
}
"""


def release_program():
    found = glob.glob(os.path.join(RELEASE_DIR, "launcher-*-linux-x86_64"))
    if len(found) != 1:
        raise RuntimeError(f"no single Linux program in {RELEASE_DIR}: {found}")
    return found[0]


@unittest.skipUnless(RELEASE_DIR, "LAUNCHER_RELEASE_DIR is not set")
class EmptyRootTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_private_network()
        cls.env = s3env.environment()
        cls.env.create_bucket(BUCKET)

    def setUp(self):
        self.env.reset()
        self.env.empty_bucket(BUCKET)
        self.root = tempfile.mkdtemp(prefix="launcher_root.")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.app = os.path.join(self.root, "app")
        os.makedirs(self.app)
        shutil.copy(release_program(), os.path.join(self.app, "launcher"))
        bundle = os.path.join(self.root, "etc/pki/tls/certs/ca-bundle.crt")
        os.makedirs(os.path.dirname(bundle))
        shutil.copy(self.env.ca_pem, bundle)
        shutil.copy("/etc/hosts", os.path.join(self.root, "etc/hosts"))
        os.makedirs(os.path.join(self.root, "dev"))
        null = os.path.join(self.root, "dev/null")
        open(null, "w").close()
        subprocess.run(["mount", "--bind", "/dev/null", null], check=True)
        self.addCleanup(subprocess.run, ["umount", null], check=False, stderr=subprocess.DEVNULL)
        program = os.path.join(self.root, "app.bin")
        subprocess.run(["gcc", "-static", "-O2", "-x", "c", "-", "-o", program],
                       input=APP_SOURCE.encode(), check=True)
        with open(program, "rb") as f:
            self.program = f.read()
        os.remove(program)

    def run_in_root(self):
        proc = subprocess.run(["/app/launcher"], executable="/app/launcher",
                              env={"PATH": "/app", "HOME": "/app",
                                   "AWS_EC2_METADATA_DISABLED": "true"},
                              preexec_fn=lambda: (os.chroot(self.root), os.chdir("/app")),
                              capture_output=True, timeout=60)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def test_a_whole_update_cycle(self):
        self.assertEqual(subprocess.run(["ldd", release_program()], capture_output=True)
                         .returncode, 1, "the program needs shared libraries")
        with open(os.path.join(self.app, "$launcher.ini"), "w") as f:
            f.write(apps.config(BUCKET, CMD="bin/app one"))
        self.env.put_object(BUCKET, "app.zip",
                            apps.zip_bytes({"bin/app": (self.program, 0o755), "v.txt": b"1"}))
        self.env.put_object(BUCKET, "watch.txt", "data.txt\n")
        self.env.put_object(BUCKET, "data.txt", "d1")
        status, out, err = self.run_in_root()
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn("currentpath /app\n", out)
        self.assertIn("Downloaded file app.zip", out)
        self.assertIn("Downloaded file data.txt 2 bytes\n", out)
        self.assertEqual(apps.read(os.path.join(self.app, "ran.txt")), "one\n")
        self.assertEqual(apps.read(os.path.join(self.app, "data.txt")), "d1")

        # The next release: only what changed is fetched.
        os.remove(os.path.join(self.app, "ran.txt"))
        time.sleep(1.1)  # the history keeps whole seconds
        self.env.put_object(BUCKET, "data.txt", "d2")
        status, out, err = self.run_in_root()
        self.assertEqual((status, err), (0, ""), out)
        self.assertNotIn("Downloaded file app.zip", out)
        self.assertIn("Downloaded file data.txt 2 bytes\n", out)
        self.assertEqual(apps.read(os.path.join(self.app, "data.txt")), "d2")
        self.assertEqual(apps.read(os.path.join(self.app, "ran.txt")), "one\n")
        self.assertEqual([n for n in os.listdir(self.app) if n.endswith(".part")], [])

    def test_without_roots_nothing_is_trusted(self):
        os.remove(os.path.join(self.root, "etc/pki/tls/certs/ca-bundle.crt"))
        with open(os.path.join(self.app, "$launcher.ini"), "w") as f:
            f.write(apps.config(BUCKET, CMD=""))
        self.env.put_object(BUCKET, "app.zip", apps.zip_bytes({"v.txt": b"1"}))
        status, out, err = self.run_in_root()
        self.assertEqual(status, 2, out)
        self.assertIn("SSL certificate problem", err)
        # Where it looked, and what it found there.
        self.assertIn("no trusted roots were found; looked in: /etc/ssl/certs/ca-certificates.crt "
                      "(no such file), ", err)
        self.assertIn("/etc/pki/tls/certs (holds no certificate)", err)

    def test_an_application_that_cannot_be_started_is_told(self):
        with open(os.path.join(self.app, "$launcher.ini"), "w") as f:
            f.write(apps.config(BUCKET, CMD="bin/app one"))
        self.env.put_object(BUCKET, "app.zip", apps.zip_bytes({"bin/app": (self.program, 0o755)}))
        self.env.put_object(BUCKET, "watch.txt", "")
        subprocess.run(["umount", os.path.join(self.root, "dev/null")], check=True)
        os.remove(os.path.join(self.root, "dev/null"))
        status, out, err = self.run_in_root()
        self.assertEqual((status, err), (
            0, "cannot start the application: bin/app: /dev/null: No such file or directory\n"),
            out)
        self.assertFalse(os.path.exists(os.path.join(self.app, "ran.txt")))

    def test_ntlm_at_a_proxy(self):
        # Its libcurl, built from Debian's source, signs on with NTLM too.
        proxy = proxy_test.corporate_proxy()
        proxy.clear_logs()
        self.env.create_bucket(proxy_test.BUCKET)
        self.env.empty_bucket(proxy_test.BUCKET)
        self.env.put_object(proxy_test.BUCKET, "app.zip", apps.zip_bytes({"v.txt": b"1"}))
        self.env.put_object(proxy_test.BUCKET, "watch.txt", "")
        with open(os.path.join(self.app, "$launcher.ini"), "w") as f:
            f.write(apps.config(proxy_test.BUCKET, CMD="", PROXY="127.0.0.1",
                                PROXYPORT=str(proxy_test.PORT), PROXYID=corp_proxy.NTLM_USER,
                                PROXYPASS=corp_proxy.NTLM_PASSWORD))
        status, out, err = self.run_in_root()
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(apps.read(os.path.join(self.app, "v.txt")), "1")
        self.assertIn(f"NTLM {corp_proxy.NTLM_USER} OK", proxy.sign_ons())


if __name__ == "__main__":
    unittest.main()
