"""Sample applications, archives and configurations for end-to-end runs."""

import io
import os
import unittest
import zipfile

import s3env
from harness import AppFolder

# A program for CMD: records its arguments, some of its environment and its
# working directory in ran.txt, then fails (its status must not matter).
RUN_SCRIPT = b"""#!/bin/sh
{ echo "args:$*"; echo "key:$AWS_ACCESS_KEY_ID"; echo "proxy:$HTTP_PROXY"; echo "pwd:$(pwd)"; } > ran.txt
echo noise; echo noise >&2
exit 3
"""


def zip_bytes(files, compression=zipfile.ZIP_DEFLATED):
    """A ZIP archive (Python's zipfile) of {name: bytes or (bytes, mode)}."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for name, content in files.items():
            data, mode = content if isinstance(content, tuple) else (content, 0o644)
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = (0o100000 | mode) << 16
            info.create_system = 3
            info.compress_type = compression
            z.writestr(info, data)
    return buf.getvalue()


def config(bucket, **settings):
    values = {"AWS_ACCESS_KEY_ID": s3env.ACCESS_KEY, "AWS_SECRET_ACCESS_KEY": s3env.SECRET_KEY,
              "BUCKET": bucket, "ZIP": "app.zip", "WATCH": "watch.txt", "HIS": "his.json",
              "CMD": "bin/run first second"}
    values.update(settings)
    return "[default]\n" + "".join(f"{k} = {v}\n" for k, v in values.items())


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


class BucketTest(unittest.TestCase):
    """Runs against one bucket of the local S3 environment, emptied before each
    test, with a fresh application folder."""

    BUCKET = None

    @classmethod
    def setUpClass(cls):
        cls.env = s3env.environment()
        cls.env.create_bucket(cls.BUCKET)

    def setUp(self):
        self.env.reset()
        self.env.empty_bucket(self.BUCKET)
        self.app = AppFolder()
        self.addCleanup(self.app.cleanup)

    def path(self, rel):
        return os.path.join(self.app.app, rel)
