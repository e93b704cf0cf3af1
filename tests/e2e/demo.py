"""The launcher's main job, shown against the local S3 environment.

Run by ./demo.sh inside a private network namespace: publishes a sample
application to a bucket, runs the launcher three times (a first run, a run
with nothing changed, a run after one file changed), and shows what it
printed and did. With --windows it runs launcher.exe under Wine, and the
sample application is a small Windows program.
"""

import os
import shutil
import sys
import tempfile
import time

import apps
import s3env
from harness import AppFolder, WineAppFolder, windows_build

BUCKET = "demo-bucket"

HELLO = b"""#!/bin/sh
echo "hello from the sample application, started with: $*" > started.txt
"""


def show(title, text):
    print(f"\n=== {title} ===")
    print(text.rstrip("\n"))


def run(app, title):
    status, out, err = app.run(env={"RECORD_LOG": "started.txt"})
    show(title + ": standard output", out)
    if err:
        show(title + ": standard error", err)
    print(f"--- exit status {status}")


def main():
    windows = "--windows" in sys.argv
    env = s3env.environment()
    env.create_bucket(BUCKET)
    env.empty_bucket(BUCKET)
    if windows:
        # A Windows program that writes how it was started into started.txt.
        with open(os.path.join(windows_build(), "record_args.exe"), "rb") as f:
            hello = {"bin/hello.exe": f.read()}
    else:
        hello = {"bin/hello": (HELLO, 0o755)}
    env.put_object(BUCKET, "app.zip", apps.zip_bytes({**hello,
                                                      "README.txt": b"Sample application\n"}))
    env.put_object(BUCKET, "watch.txt", "conf/app.ini\ndocs/notes.txt\n")
    env.put_object(BUCKET, "conf/app.ini", "greeting = hello\n")
    env.put_object(BUCKET, "docs/notes.txt", "Release notes, version 1\n")
    show("bucket " + BUCKET, "app.zip (bin/hello, README.txt), watch.txt, conf/app.ini, "
         "docs/notes.txt\nserved over TLS by a local S3 endpoint that checks every signature; "
         "reached through an HTTP proxy that asks for a password")

    app = WineAppFolder() if windows else AppFolder()
    for folder in ("conf", "docs"):
        os.makedirs(os.path.join(app.app, folder))
    app.write("$launcher.ini", apps.config(
        BUCKET, CMD="bin/hello --demo", PROXY="127.0.0.1", PROXYPORT=s3env.AUTH_PROXY_PORT,
        PROXYID=s3env.PROXY_USER, PROXYPASS=s3env.PROXY_PASSWORD))
    show("configuration " + os.path.join(app.app, "$launcher.ini"),
         apps.read(os.path.join(app.app, "$launcher.ini")).replace(s3env.PROXY_PASSWORD, "****")
         .replace(s3env.SECRET_KEY, "****"))

    env.reset()
    run(app, "first run")
    files = sorted(os.path.relpath(os.path.join(b, n), app.app)
                   for b, _, names in os.walk(app.app) for n in names)
    show("application folder after the first run", "\n".join(files))
    show("his.json", apps.read(os.path.join(app.app, "his.json")))
    show("started.txt (written by the application)",
         apps.read(os.path.join(app.app, "started.txt")))

    env.reset()
    run(app, "second run, nothing changed in the bucket")

    time.sleep(1.1)
    env.put_object(BUCKET, "conf/app.ini", "greeting = hello again\n")
    env.reset()
    run(app, "third run, after conf/app.ini was republished")
    requests = env.requests()
    show("requests the endpoint saw in the third run (all signatures verified)",
         "\n".join(f'{r["method"]} {r["host"]}{r["path"]} {r["range"] or ""}'.rstrip()
                   for r in requests))
    app.cleanup()


if __name__ == "__main__":
    sys.exit(main())
