"""The launcher's main job, shown against the local S3 environment.

Run by ./demo.sh inside a private network namespace: publishes a sample
application to a bucket, runs the launcher three times (a first run, a run
with nothing changed, a run after one file changed), and shows what it
printed and did. With --windows it runs launcher.exe under Wine, and the
sample application is a small Windows program.
"""

import os
import random
import sys
import tempfile
import time

import apps
import s3env
from harness import AppFolder, WineAppFolder, windows_build
from signing_test import Keys, body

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
    # Data that does not change between releases: a renewed archive costs
    # only what changed in it.
    data = random.Random(1).randbytes(2 << 20)

    def archive(readme):
        return apps.zip_bytes({**hello, "README.txt": readme, "data/table.bin": data})
    env.put_object(BUCKET, "app.zip", archive(b"Sample application\n"))
    env.put_object(BUCKET, "watch.txt", "conf/app.ini\ndocs/notes.txt\n")
    env.put_object(BUCKET, "conf/app.ini", "greeting = hello\n")
    env.put_object(BUCKET, "docs/notes.txt", "Release notes, version 1\n")
    show("bucket " + BUCKET, "app.zip (bin/hello, README.txt, data/table.bin), watch.txt, "
         "conf/app.ini, "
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
    config = apps.read(os.path.join(app.app, "$launcher.ini"))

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

    time.sleep(1.1)
    renewed = archive(b"Sample application, version 2\n")
    env.put_object(BUCKET, "app.zip", renewed)
    env.reset()
    run(app, "fourth run, after app.zip was renewed (README.txt changed)")
    fetched = sum(r.get("sent") or 0 for r in env.requests()
                  if r["path"] == "/app.zip" and (r.get("upstreamStatus") or 0) < 300)
    show("the renewed archive", f"{len(renewed)} bytes in the bucket, {fetched} bytes fetched: "
         "its changed entries and its directory; the rest taken from the previous copy")

    # Signing: keys made offline, PUBKEY on the machine, release.sig in the
    # bucket naming every object with its size and SHA-256.
    keys = Keys()
    objects = {"app.zip": renewed, "watch.txt": b"conf/app.ini\ndocs/notes.txt\n",
               "conf/app.ini": b"greeting = hello again\n",
               "docs/notes.txt": b"Release notes, version 1\n"}
    time.sleep(1.1)
    objects["docs/notes.txt"] = b"Release notes, version 3 (signed)\n"
    env.put_object(BUCKET, "docs/notes.txt", objects["docs/notes.txt"])
    env.put_object(BUCKET, "release.sig", keys.sign(body(3, objects, bucket=BUCKET)))
    app.write("$launcher.ini", config + f"PUBKEY = {keys.word('primary')}\n")
    show("signing turned on", "PUBKEY = <the signify public key> added to the configuration; "
         "release.sig (version 3) signed by its secret key, naming the four objects")
    env.reset()
    run(app, "fifth run, a signed release")
    show("his.json.release", apps.read(os.path.join(app.app, "his.json.release")))

    time.sleep(1.1)
    env.put_object(BUCKET, "conf/app.ini", "greeting = tampered after signing\n")
    os.remove(os.path.join(app.app, "started.txt"))
    env.reset()
    run(app, "sixth run, conf/app.ini replaced in the bucket after signing")
    show("conf/app.ini (unchanged)", apps.read(os.path.join(app.app, "conf/app.ini")))
    show("started.txt (the installed application still started)",
         apps.read(os.path.join(app.app, "started.txt")))
    app.cleanup()


if __name__ == "__main__":
    sys.exit(main())
