"""Side-by-side benchmarks of the launcher, in one run, inside a private
network namespace (./bench/run.sh starts it).

download: a large object served over TLS by nginx (which answers Range
  requests; it checks no signature) fetched by the launcher, by curl (one
  stream, same TLS) and by the aws command-line tool's "s3 cp".
extract:  one archive of mixed compressible and incompressible files
  unpacked by the launcher, by "unzip -o -q" and by "bsdtar -xf".

Each line shows wall time, CPU time (user + system) and peak resident memory
of the process tree, and the launcher's ratios against each peer.

With LAUNCHER_WIN_DIR set, launcher.exe runs the same jobs under Wine
("launcher.exe"): indicative only, since Wine's file and socket layers are
not Windows'.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import apps  # noqa: E402
import s3env  # noqa: E402

BUCKET = "bench-bucket"
HOST = BUCKET + ".s3.amazonaws.com"
MiB = 1024 * 1024


def measure(cmd, cwd, env):
    """Runs `cmd` under GNU time; returns its wall s, CPU s and peak RSS MiB.
    Each run starts with nothing left to write back (the launcher's flush,
    and a peer's sync, flush the whole file system: they must not pay for
    files a previous step wrote)."""
    subprocess.run(["sync"], check=True)
    stats = os.path.join(cwd, ".time")
    proc = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", stats, *cmd], cwd=cwd,
                          env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {proc.stderr.decode()[-500:]}")
    with open(stats) as f:
        wall, user, system, rss_kib = f.read().split()[-4:]
    os.remove(stats)
    return float(wall), float(user) + float(system), int(rss_kib) / 1024


def report(title, results):
    print(f"\n{title}")
    print(f"{'tool':<14}{'wall s':>9}{'cpu s':>9}{'peak MiB':>10}")
    for name, (wall, cpu, rss) in results.items():
        print(f"{name:<14}{wall:>9.2f}{cpu:>9.2f}{rss:>10.1f}")
    mine = results["launcher"]
    for name, theirs in results.items():
        if name.startswith("launcher"):
            continue
        print(f"launcher/{name:<12} wall {mine[0] / theirs[0]:.2f}  cpu {mine[1] / theirs[1]:.2f}  "
              f"memory {mine[2] / theirs[2]:.2f}")


class Server:
    """nginx on 127.0.0.1:443 for the bucket's host: "/" answers a fixed
    listing, every other path a file of the served folder."""

    def __init__(self, env, root):
        self.root = root
        conf = os.path.join(env.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off; worker_processes 2; pid {env.dir}/nginx.pid;
error_log {env.dir}/nginx-error.log;
events {{ worker_connections 256; }}
http {{
  access_log off; sendfile on; default_type application/octet-stream;
  server {{
    listen 127.0.0.1:443 ssl; server_name {HOST};
    ssl_certificate {env.server_pem}; ssl_certificate_key {env.server_key};
    root {root};
    location = / {{ default_type application/xml; try_files /listing.xml =404; }}
  }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-c", conf], stderr=subprocess.DEVNULL)
        env._wait_port(443)

    def publish(self, objects):
        """Serves {key: size of random bytes, or bytes}, besides what it served
        before; the listing names every key served."""
        for key, content in objects.items():
            path = os.path.join(self.root, key)
            if isinstance(content, int):
                with open(path, "wb") as f:
                    subprocess.run(["head", "-c", str(content), "/dev/urandom"], check=True,
                                   stdout=f)
            else:
                with open(path, "wb") as f:
                    f.write(content)
        entries = "".join(
            f"<Contents><Key>{key}</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>"
            f"<Size>{os.path.getsize(os.path.join(self.root, key))}</Size></Contents>"
            for key in sorted(os.listdir(self.root)) if key != "listing.xml")
        with open(os.path.join(self.root, "listing.xml"), "w") as f:
            f.write(f"<ListBucketResult>{entries}</ListBucketResult>")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def launcher_folder(work, name, windows=False, **settings):
    app = os.path.join(work, name)
    os.makedirs(os.path.join(app, "bin"))
    if windows:
        shutil.copy(os.path.join(os.environ["LAUNCHER_WIN_DIR"], "launcher.exe"),
                    os.path.join(app, "bin", "launcher.exe"))
    else:
        shutil.copy(os.environ["LAUNCHER_BIN"], os.path.join(app, "bin", "launcher"))
    with open(os.path.join(app, "$launcher.ini"), "w") as f:
        f.write(apps.config(BUCKET, CMD="", **settings))
    return app


def launcher_command(app, windows=False):
    if windows:
        return ["wine", os.path.join(app, "bin", "launcher.exe")]
    return [os.path.join(app, "bin", "launcher")]


def launcher_env(env_vars, windows):
    """Wine's TLS trusts only the roots SSL_CERT_FILE names (a Windows path);
    the Linux program finds the test CA among the system's roots."""
    if not windows:
        return env_vars
    return {**env_vars, "SSL_CERT_FILE": "Z:" + env_vars["TEST_CA"].replace("/", "\\")}


def programs():
    """The launchers to measure: the Linux one, and launcher.exe when built."""
    return [False, True] if os.environ.get("LAUNCHER_WIN_DIR") else [False]


def baseline_run(work, env_vars, windows=False):
    """Wall and CPU seconds of a whole run that fetches nothing big: a run also
    lists the bucket and checks its objects, which the peers do not do."""
    base = launcher_folder(work, "base", windows)
    wall, cpu, _ = measure(launcher_command(base, windows), base, launcher_env(env_vars, windows))
    shutil.rmtree(base)
    return wall, cpu


def bench_download(server, env_vars, work, size):
    server.publish({"app.zip": s3env.EMPTY_ZIP, "watch.txt": b"", "big.bin": size})
    base = {w: baseline_run(work, env_vars, w) for w in programs()}
    wall0 = base[False][0]
    server.publish({"watch.txt": b"big.bin\n"})
    results = {}
    copies = []
    for windows in programs():
        app = launcher_folder(work, f"dl-{size}-{windows}", windows)
        wall, cpu, rss = measure(launcher_command(app, windows), app,
                                 launcher_env(env_vars, windows))
        w0, c0 = base[windows]
        results["launcher.exe" if windows else "launcher"] = (wall - w0, cpu - c0, rss)
        copies.append(os.path.join(app, "big.bin"))
    curl = f"curl -sSf -o big.curl https://{HOST}/big.bin"
    results["curl"] = measure(["sh", "-c", curl], work, env_vars)
    os.remove(os.path.join(work, "big.curl"))
    # The launcher's file is on disk when it reports; curl's only after a sync.
    results["curl+sync"] = measure(["sh", "-c", curl + " && sync big.curl"], work, env_vars)
    results["aws s3 cp"] = measure(["/usr/bin/aws", "s3", "cp", "--only-show-errors",
                                    f"s3://{BUCKET}/big.bin", "big.aws"], work, env_vars)
    for copy in copies + [os.path.join(work, "big.curl"), os.path.join(work, "big.aws")]:
        if os.path.getsize(copy) != size:
            raise RuntimeError(f"{copy} is incomplete")
        os.remove(copy)
    os.remove(os.path.join(server.root, "big.bin"))
    report(f"download of {size // MiB} MiB over TLS (launcher: its run minus a run without "
           f"the object, {wall0:.2f} s)", results)


def build_archive(path, total, count):
    """`count` files, half compressible text, half random bytes, `total` bytes in all."""
    rng = random.Random(1)
    words = [bytes(rng.choice(b"abcdefghij ") for _ in range(7)) for _ in range(512)]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for i in range(count):
            size = total // count
            if i % 2:
                data = os.urandom(size)
            else:
                data = b" ".join(rng.choice(words) for _ in range(size // 8))[:size]
            z.writestr(f"dir{i % 37}/sub{i % 5}/file{i}.dat", data)


def bench_extract(server, env_vars, work, total, count):
    archive = os.path.join(work, "bench.zip")
    build_archive(archive, total, count)
    server.publish({"app.zip": s3env.EMPTY_ZIP, "watch.txt": b""})
    results = {}
    for windows in programs():
        wall0, cpu0 = baseline_run(work, env_vars, windows)
        app = launcher_folder(work, f"x-launcher-{windows}", windows, UNZIP="bench.zip")
        shutil.copy(archive, os.path.join(app, "bench.zip"))
        wall, cpu, rss = measure(launcher_command(app, windows), app,
                                 launcher_env(env_vars, windows))
        results["launcher.exe" if windows else "launcher"] = (wall - wall0, cpu - cpu0, rss)
        shutil.rmtree(app)
        if not windows:
            base_wall = wall0
    # The launcher's files are on disk when it ends; the peers' only after a
    # sync of their file system.
    for name, cmd in (("unzip", ["unzip", "-o", "-q", archive]),
                      ("bsdtar", ["bsdtar", "-xf", archive]),
                      ("bsdtar+sync", ["sh", "-c", f"bsdtar -xf '{archive}' && sync -f ."])):
        out = os.path.join(work, "x-" + name.replace("+", "-"))
        os.makedirs(out)
        results[name] = measure(cmd, out, env_vars)
        shutil.rmtree(out)
    os.remove(archive)
    report(f"extraction of {total // MiB} MiB in {count} files (launcher: its run minus a run "
           f"without the archive, {base_wall:.2f} s)", results)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--download-mib", type=int, nargs="*", default=[100, 1024])
    parser.add_argument("--extract-mib", type=int, nargs="*", default=[100, 300])
    parser.add_argument("--files", type=int, default=3000)
    args = parser.parse_args()
    env = s3env.S3Environment(services=False, extra_hosts=[BUCKET])
    work = tempfile.mkdtemp(prefix="launcher_bench.", dir=os.environ.get("BENCH_DIR", "/tmp"))
    root = os.path.join(work, "served")
    os.makedirs(root)
    os.chmod(work, 0o755)
    os.chmod(root, 0o755)
    server = Server(env, root)
    env_vars = {"PATH": "/usr/bin:/bin", "HOME": work, "AWS_EC2_METADATA_DISABLED": "true",
                "LANG": "C.UTF-8", "WINEDEBUG": "-all",
                "WINEPREFIX": os.environ.get("LAUNCHER_WINEPREFIX", ""),

                "AWS_ACCESS_KEY_ID": s3env.ACCESS_KEY,
                "AWS_SECRET_ACCESS_KEY": s3env.SECRET_KEY, "AWS_DEFAULT_REGION": "us-east-1",
                "AWS_CA_BUNDLE": env.ca_pem, "TEST_CA": env.ca_pem}
    if os.environ.get("LAUNCHER_WIN_DIR"):
        from harness import Wine
        Wine.env()  # one wineserver and Wine's services, started before any measured run
    try:
        for mib in args.download_mib:
            bench_download(server, env_vars, work, mib * MiB)
        for mib in args.extract_mib:
            bench_extract(server, env_vars, work, mib * MiB, args.files)
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
        env.stop()


if __name__ == "__main__":
    main()
