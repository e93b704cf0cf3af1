"""The README's Deploying section, run as written: every `sh` block in
order (publishing with the aws CLI of Debian's awscli package, installing the
release's Linux program below /opt, the first run, a roll back, signed
releases and a key rotation), against the
local S3 environment, with the README's configuration and policy. /opt is a
tmpfs of this test's own mount namespace. Needs LAUNCHER_RELEASE_DIR
(tools/release.sh's output, which test.sh makes first: its block is the one
not run here)."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import apps
import s3env
from harness import require_private_network

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, "..", "..", "README.md")
RELEASE_DIR = os.environ.get("LAUNCHER_RELEASE_DIR")
BUCKET = "my-app-bucket"

APP = """#!/bin/sh
echo "version $(cat version.txt) started with: $*" > ran.txt
"""


def deploying_blocks():
    """The fenced blocks of the Deploying section: [(language, text)]."""
    text = apps.read(README)
    section = text[text.index("\n## Deploying\n"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"^```(\w+)\n(.*?)^```$", section, re.M | re.S)


@unittest.skipUnless(RELEASE_DIR, "LAUNCHER_RELEASE_DIR is not set")
class DeployingTest(unittest.TestCase):
    def setUp(self):
        require_private_network()
        self.env = s3env.environment()
        self.env.reset()
        self.env.create_bucket(BUCKET)
        self.env.empty_bucket(BUCKET)
        self.work = tempfile.mkdtemp(prefix="launcher_deploy.")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", "/opt"], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", "/opt"], check=False)
        for name in os.listdir(RELEASE_DIR):
            shutil.copy(os.path.join(RELEASE_DIR, name), self.work)
        # The application, version 1.4 as a folder, 1.3 as its archive.
        for version in ("1.4", "1.3"):
            folder = os.path.join(self.work, "myapp-" + version)
            os.makedirs(os.path.join(folder, "bin"))
            os.makedirs(os.path.join(folder, "conf"))
            with open(os.path.join(folder, "bin/myapp"), "w") as f:
                f.write(APP)
            os.chmod(os.path.join(folder, "bin/myapp"), 0o755)
            with open(os.path.join(folder, "version.txt"), "w") as f:
                f.write(version)
        subprocess.run(["zip", "-q", "-r", "-X", "../app-1.3.zip", "."], check=True,
                       cwd=os.path.join(self.work, "myapp-1.3"))
        with open(os.path.join(self.work, "settings.ini"), "w") as f:
            f.write("color = blue\n")
        with open(os.path.join(self.work, "watch.txt"), "w") as f:
            f.write("conf/settings.ini\n")

    def run_block(self, text):
        env = {"PATH": "/usr/bin:/bin", "HOME": self.work, "AWS_DEFAULT_REGION": "us-east-1",
               "AWS_ACCESS_KEY_ID": s3env.ACCESS_KEY, "AWS_SECRET_ACCESS_KEY": s3env.SECRET_KEY,
               "AWS_EC2_METADATA_DISABLED": "true", "AWS_PAGER": "",
               # The namespace's roots, which trust the local endpoint.
               "AWS_CA_BUNDLE": "/etc/ssl/certs/ca-certificates.crt"}
        proc = subprocess.run(["bash", "-euo", "pipefail", "-c", text], cwd=self.work, env=env,
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(proc.returncode, 0, f"{text}\n{proc.stdout}\n{proc.stderr}")
        return proc.stdout

    def test_every_command_as_written(self):
        blocks = deploying_blocks()
        policy = json.loads(next(text for lang, text in blocks if lang == "json"))
        self.assertEqual({s["Resource"] for s in policy["Statement"]},
                         {f"arn:aws:s3:::{BUCKET}", f"arn:aws:s3:::{BUCKET}/*"})
        # The installation's configuration (the section also shows smaller
        # examples, such as one for an S3-compatible service).
        config = next(text for lang, text in blocks if lang == "ini" and "AKIAEXAMPLE" in text)
        config = config.replace("AKIAEXAMPLE", s3env.ACCESS_KEY).replace(
            "replace-with-the-secret", s3env.SECRET_KEY)
        outputs = []
        for lang, text in blocks:
            if lang != "sh" or text.startswith("tools/release.sh"):
                continue
            outputs.append(self.run_block(text))
            if "install -m 600" in text:  # then the configuration is edited
                with open("/opt/myapp/$launcher.ini", "w") as f:
                    f.write(config)
        out = "\n".join(outputs)
        self.assertIn('"ChecksumCRC32"', out)  # the upload carries a full-object checksum
        self.assertEqual(out.count("exit status 0\n"), 4, out)
        self.assertIn("Downloaded file conf/settings.ini 13 bytes", out)
        self.assertNotIn("Failed", out)
        history = json.loads(apps.read("/opt/myapp/history.json"))
        self.assertEqual(sorted(history), ["app.zip", "conf/settings.ini", "watch.txt"])
        # Rolled back, then signed releases: the first recorded, the last,
        # which rotates the keys, in place and started.
        self.assertIn('{"manifest_sha256":', out)
        self.assertIn('"version":"1"}', out)
        self.assertEqual(apps.read("/opt/myapp/version.txt"), "1.4")
        self.assertEqual(apps.read("/opt/myapp/ran.txt"), "version 1.4 started with: \n")
        self.assertEqual(apps.read("/opt/myapp/conf/settings.ini"), "color = blue\n")
        self.assertIn('"version":"3"', apps.read("/opt/myapp/history.json.release"))
        self.assertNotIn("release refused", apps.read("/opt/myapp/launcher.log"))
        new_key = apps.read(os.path.join(self.work, "myapp-2.pub")).splitlines()[1]
        self.assertIn(new_key, apps.read("/opt/myapp/$launcher.ini"))


if __name__ == "__main__":
    unittest.main()
