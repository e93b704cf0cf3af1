"""Side-by-side benchmarks of the launcher, in one run, inside a private
network namespace (./bench/run.sh starts it).

download: a large object served over TLS by nginx (which answers Range
  requests; it checks no signature) fetched by the launcher, by curl (one
  stream, same TLS) and by the aws command-line tool's "s3 cp".
extract:  one archive of mixed compressible and incompressible files
  unpacked by the launcher, by "unzip -o -q" and by "bsdtar -xf".
watch:    the first run of a watch list of many small objects, behind a relay
  that holds every request for a round trip (loopback has none), against
  "aws s3 sync" of the same keys.
listing:  a run that finds nothing changed in a bucket of a million keys
  (1,000 pages), with and without a watch list of 1,000 of them, against
  "aws s3 ls".
checked:  the download job with the object checked whole against a
  CRC64NVME, CRC32C or SHA-256 full-object checksum, against no check.
resume:   a download cut after 90% of the object, then the next run: the
  bytes each received.
delta:    an update run whose application archive (3,121 files, 291 MiB)
  changed in 1, 10, 50 or 100% of its files, with the previous copy in the
  folder and without it.
entries:  the first install of an archive of 300,000 empty files, and of
  100,000 small files in a web runtime's deep folders, then an update run
  that renews it by the delta (one file changed): peak memory per entry,
  against "bsdtar -xf" of the same archive.
signed:   what signing costs: an unchanged run with PUBKEY against one
  without (direct and behind a relay that adds a round trip), and a 1 GiB
  download checked against the manifest's SHA-256 against the same
  unchecked, over loopback as it is and over a link of 1.6 Gbit/s.

With LAUNCHER_BEFORE naming an earlier launcher binary, it runs beside
("before") in every job.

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
import time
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
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {proc.stdout.decode()[-800:]} {proc.stderr.decode()[-500:]}")
    with open(stats) as f:
        wall, user, system, rss_kib = f.read().split()[-4:]
    os.remove(stats)
    return float(wall), float(user) + float(system), int(rss_kib) / 1024


def timed_run(cmd, cwd, env, marker):
    """Runs `cmd` (after a sync, as measure does); returns the seconds until
    a line of its output starts with `marker`, and until it ended."""
    import time
    subprocess.run(["sync"], check=True)
    start = time.monotonic()
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    seen = None
    for line in proc.stdout:
        if seen is None and line.startswith(marker.encode()):
            seen = time.monotonic() - start
    if proc.wait() != 0 or seen is None:
        raise RuntimeError(f"{cmd[0]} failed")
    return seen, time.monotonic() - start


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
    """nginx on 127.0.0.1:`port` for the bucket's host: "/" answers a fixed
    listing (or, with `pages`, the page of pages/<marker>.xml), every other
    path a file of the served folder."""

    def __init__(self, env, root, port=443, extra=""):
        self.root = root
        conf = os.path.join(env.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off; worker_processes 2; pid {env.dir}/nginx.pid;
error_log {env.dir}/nginx-error.log;
events {{ worker_connections 256; }}
http {{
  access_log off; sendfile on; default_type application/octet-stream;
  map $args $page {{
    "~(^|&)continuation-token=(?<token>[^&]*)" $token;
    "~(^|&)marker=(?<m>[^&]*)" $m;
    default "";
  }}
  server {{
    listen 127.0.0.1:{port} ssl; server_name {HOST};
    ssl_certificate {env.server_pem}; ssl_certificate_key {env.server_key};
    root {root}; keepalive_requests 100000;
    location = / {{
      default_type application/xml;
      try_files /pages/$page.xml /listing.xml =404;
    }}
    {extra}
  }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-c", conf], stderr=subprocess.DEVNULL)
        env._wait_port(port)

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
        served = sorted(os.path.relpath(os.path.join(d, n), self.root)
                        for d, _, names in os.walk(self.root) for n in names)
        entries = "".join(
            f"<Contents><Key>{key}</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>"
            f"<Size>{os.path.getsize(os.path.join(self.root, key))}</Size></Contents>"
            for key in served if key != "listing.xml")
        with open(os.path.join(self.root, "listing.xml"), "w") as f:
            f.write(f"<ListBucketResult>{entries}</ListBucketResult>")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Relay:
    """A TCP relay on 127.0.0.1:443 in front of a server on `port`, holding
    every piece a client sends for `delay_ms`: about one round trip per
    request (and per step of a TLS handshake), as over a network."""

    def __init__(self, env, port, delay_ms, cut_after=None):
        """With `cut_after`, every connection is closed once the server has
        sent that many bytes in all, and later ones at once."""
        import textwrap
        self.count_file = os.path.join(env.dir, f"relay-{port}.count")
        script = textwrap.dedent(f"""
            import asyncio, signal
            sent = 0
            cut_after = {cut_after!r}
            writers = set()
            def cut():
                for w in list(writers):
                    w.transport.abort()
            async def pipe(reader, writer, delay, counted):
                global sent
                try:
                    while data := await reader.read(1 << 16):
                        if delay:
                            await asyncio.sleep(delay)
                        if counted:
                            if cut_after is not None and sent + len(data) > cut_after:
                                data = data[:max(0, cut_after - sent)]
                            sent += len(data)
                        writer.write(data)
                        await writer.drain()
                        if counted and cut_after is not None and sent >= cut_after:
                            cut()
                            return
                finally:
                    writer.close()
            async def client(reader, writer):
                if cut_after is not None and sent >= cut_after:
                    writer.transport.abort()
                    return
                writers.add(writer)
                up_reader, up_writer = await asyncio.open_connection("127.0.0.1", {port})
                await asyncio.gather(pipe(reader, up_writer, {delay_ms} / 1000, False),
                                     pipe(up_reader, writer, 0, True), return_exceptions=True)
                writers.discard(writer)
            def stop():
                with open({self.count_file!r}, "w") as f:
                    f.write(str(sent))
                raise SystemExit(0)
            async def main():
                asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop)
                server = await asyncio.start_server(client, "127.0.0.1", 443, backlog=512)
                print("ready", flush=True)
                await server.serve_forever()
            try:
                asyncio.run(main())
            except SystemExit:
                pass
            """)
        self.proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.proc.stdout.readline()
        env._wait_port(443)

    def stop(self):
        """Stops it; returns the bytes the server sent through it."""
        self.proc.terminate()
        self.proc.wait()
        with open(self.count_file) as f:
            return int(f.read() or 0)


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


def before_folder(work, name, **settings):
    """A folder with the earlier binary LAUNCHER_BEFORE, or None."""
    before = os.environ.get("LAUNCHER_BEFORE")
    if not before:
        return None
    app = launcher_folder(work, name, **settings)
    shutil.copy(before, os.path.join(app, "bin", "launcher"))
    return app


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
    before = before_folder(work, f"dl-{size}-before")
    if before:
        wall, cpu, rss = measure(launcher_command(before), before, env_vars)
        results["before"] = (wall - base[False][0], cpu - base[False][1], rss)
        copies.append(os.path.join(before, "big.bin"))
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


def delta_archives(path_of, total, count, percents):
    """The archive of `count` files (half compressible text, half random
    bytes, `total` bytes in all) and, for each of `percents`, a renewal in
    which that share of its files (spread over the archive) has new content
    of the same size. Returns {0: path, percent: path}."""
    rng = random.Random(2)
    words = [bytes(rng.choice(b"abcdefghij ") for _ in range(7)) for _ in range(512)]
    size = total // count

    def content(i, version):
        r = random.Random(i * 1000 + version)
        if i % 2:
            return r.randbytes(size)
        return b" ".join(r.choice(words) for _ in range(size // 8))[:size]

    paths = {}
    for percent in [0] + list(percents):
        step = 100 / percent if percent else None
        changed = {int(k * step) for k in range(count * percent // 100)} if percent else set()
        paths[percent] = path_of(percent)
        with zipfile.ZipFile(paths[percent], "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
            for i in range(count):
                info = zipfile.ZipInfo(f"dir{i % 37}/sub{i % 5}/file{i}.dat", (2026, 1, 1, 0, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, content(i, 2 if i in changed else 1))
    return paths


def bench_delta(env, env_vars, work, total, count, percents):
    """An update run whose archive changed in some of its files, with the
    previous copy in the folder (delta) and without it (the whole archive, as
    before the delta); nginx gives the object's CRC64NVME, as S3 does, behind
    a relay that counts the bytes."""
    root = os.path.join(work, "delta")
    os.makedirs(root)
    archives = delta_archives(lambda p: os.path.join(work, f"delta-{p}.zip"), total, count,
                              percents)
    served = os.path.join(root, "app.zip")
    rows = []
    try:
        for percent in percents:
            shutil.copy(archives[percent], served)
            crc = node_checksum(served, "CRC64NVME")
            server = Server(env, root, port=8443, extra=(
                f'location = /app.zip {{ add_header x-amz-checksum-crc64nvme "{crc}"; '
                f'add_header x-amz-checksum-type FULL_OBJECT; }}'))
            server.publish({"watch.txt": b""})
            try:
                results = {}
                runs = [("launcher", True), ("whole", False)]
                if os.environ.get("LAUNCHER_BEFORE"):
                    runs.append(("before", True))
                for name, previous in runs:
                    app = (before_folder(work, f"delta-{percent}-{name}") if name == "before" else
                           launcher_folder(work, f"delta-{percent}-{name}"))
                    if previous:
                        shutil.copy(archives[0], os.path.join(app, "app.zip"))
                    with open(os.path.join(app, "his.json"), "w") as f:
                        f.write('{"app.zip":"2025-01-01T00:00:00Z"}\n')
                    relay = Relay(env, 8443, 0)
                    try:
                        fetch, wall = timed_run(launcher_command(app), app, env_vars, "newhis ")
                    finally:
                        sent = relay.stop()
                    with open(os.path.join(app, "app.zip"), "rb") as got, open(served, "rb") as want:
                        if got.read() != want.read():
                            raise RuntimeError(f"{name} did not renew the archive")
                    results[name] = (fetch, wall, sent)
                    shutil.rmtree(app)
                rows.append((percent, results))
            finally:
                server.stop()
    finally:
        shutil.rmtree(root)
        for path in archives.values():
            os.remove(path)
    print(f"\nupdate run of an archive of {count} files, {total // MiB} MiB, some of its files "
          f"changed (launcher: with the previous copy; whole: without it, as before; fetch: "
          f"until the archive is in place; run: extraction included; MB the server sent)")
    before = " before: fetch s, ratio, run s" if rows and "before" in rows[0][1] else ""
    print(f"{'changed':<9}{'launcher MB':>13}{'whole MB':>10}{'share':>8}"
          f"{'fetch s':>9}{'whole':>7}{'ratio':>7}{'run s':>8}{'whole':>7}{before}")
    for percent, r in rows:
        mine, whole = r["launcher"], r["whole"]
        line = (f"{percent:>6} % {mine[2] / 1e6:>13.1f}{whole[2] / 1e6:>10.1f}"
                f"{100 * mine[2] / whole[2]:>7.1f}%{mine[0]:>9.2f}{whole[0]:>7.2f}"
                f"{mine[0] / whole[0]:>7.2f}{mine[1]:>8.2f}{whole[1]:>7.2f}")
        if "before" in r:
            b = r["before"]
            line += f"{b[0]:>9.2f}{b[0] / whole[0]:>7.2f}{b[1]:>8.2f}"
        print(line)


def entry_archive(path, count, shape, version=1):
    """`count` empty files in a few folders ("empty"), or small files of a web
    runtime's shape ("web": deep folders, names of 60 to 120 characters,
    100 to 2,000 bytes); in `version` 2 the middle file has new content."""
    rng = random.Random(3)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for i in range(count):
            if shape == "empty":
                name, data = f"d{i % 100}/f{i}", b""
            else:
                depth = 3 + i % 5
                parts = [f"node_modules/pkg{i % 997}"] + [f"lib{(i >> k) % 7}" for k in range(depth)]
                name = "resources/app/" + "/".join(parts) + f"/module-{i}.js"
                data = (f"exports.v{i} = {i};\n" * (3 + rng.randrange(100))).encode()
            if version == 2 and i == count // 2:
                data += b"// renewed\n"
            info = zipfile.ZipInfo(name, (2026, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)


def bench_entries(env, env_vars, work, count, shape):
    """The first install of an archive of many entries, then the update run
    that renews it by the delta: peak memory against bsdtar's."""
    root = os.path.join(work, "entries")
    os.makedirs(root)
    old, new = os.path.join(work, "entries-1.zip"), os.path.join(work, "entries-2.zip")
    entry_archive(old, count, shape)
    entry_archive(new, count, shape, version=2)
    size_mib = os.path.getsize(new) / MiB
    served = os.path.join(root, "app.zip")
    results = {}
    try:
        names = ["launcher"] + (["before"] if os.environ.get("LAUNCHER_BEFORE") else [])
        for name in names:
            for step, archive in (("install", old), ("delta", new)):
                shutil.copy(archive, served)
                crc = node_checksum(served, "CRC64NVME")
                server = Server(env, root, extra=(
                    f'location = /app.zip {{ add_header x-amz-checksum-crc64nvme "{crc}"; '
                    f'add_header x-amz-checksum-type FULL_OBJECT; }}'))
                try:
                    server.publish({"watch.txt": b""})
                    if step == "install":
                        app = (before_folder(work, "entries-before") if name == "before" else
                               launcher_folder(work, "entries-launcher"))
                    else:
                        with open(os.path.join(app, "his.json"), "w") as f:
                            f.write('{"app.zip":"2025-01-01T00:00:00Z"}\n')
                    results[f"{name} {step}"] = measure(launcher_command(app), app, env_vars)
                finally:
                    server.stop()
            with open(os.path.join(app, "app.zip"), "rb") as got, open(new, "rb") as want:
                if got.read() != want.read():
                    raise RuntimeError(f"{name} did not renew the archive")
            shutil.rmtree(app)
        out = os.path.join(work, "entries-bsdtar")
        os.makedirs(out)
        results["bsdtar"] = measure(["bsdtar", "-xf", new], out, env_vars)
        shutil.rmtree(out)
    finally:
        shutil.rmtree(root)
        os.remove(old)
        os.remove(new)
    print(f"\n{count} {'empty files' if shape == 'empty' else 'files of a web runtime'} "
          f"({size_mib:.0f} MiB): the first install, "
          f"then the renewal by the delta (one file changed), whole runs")
    print(f"{'run':<18}{'wall s':>9}{'cpu s':>9}{'peak MiB':>10}{'bytes/entry':>13}")
    for label, (wall, cpu, rss) in results.items():
        print(f"{label:<18}{wall:>9.2f}{cpu:>9.2f}{rss:>10.1f}{rss * MiB / count:>13.0f}")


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
            base_wall, base_cpu = wall0, cpu0
    before = before_folder(work, "x-before", UNZIP="bench.zip")
    if before:
        shutil.copy(archive, os.path.join(before, "bench.zip"))
        wall, cpu, rss = measure(launcher_command(before), before, env_vars)
        results["before"] = (wall - base_wall, cpu - base_cpu, rss)
        shutil.rmtree(before)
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


def bench_watch(env, env_vars, work, count, rtt_ms):
    """The first run of a watch list of `count` objects of 10 KiB."""
    root = os.path.join(work, "watched")
    os.makedirs(os.path.join(root, "w"))
    server = Server(env, root, port=8443)
    keys = [f"w/{i:04}.bin" for i in range(count)]
    server.publish({"app.zip": s3env.EMPTY_ZIP, **{k: 10 * 1024 for k in keys},
                    "watch.txt": "".join(k + "\n" for k in keys).encode()})
    relay = Relay(env, 8443, rtt_ms)
    try:
        results = {}
        runs = [("launcher", launcher_folder(work, f"watch-{rtt_ms}"))]
        before = before_folder(work, f"watch-before-{rtt_ms}")
        if before:
            runs.append(("before", before))
        for name, app in runs:
            os.makedirs(os.path.join(app, "w"))
            results[name] = measure(launcher_command(app), app, env_vars)
            if len(os.listdir(os.path.join(app, "w"))) != count:
                raise RuntimeError(f"{name} did not fetch every object")
            shutil.rmtree(app)
        out = os.path.join(work, "watch-aws")
        os.makedirs(out)
        # The whole bucket: the served listing ignores a prefix (two more small
        # objects than the launcher fetches).
        results["aws s3 sync"] = measure(["/usr/bin/aws", "s3", "sync", "--only-show-errors",
                                          f"s3://{BUCKET}", "."], out, env_vars)
        if len(os.listdir(os.path.join(out, "w"))) != count:
            raise RuntimeError("aws s3 sync did not fetch every object")
        shutil.rmtree(out)
    finally:
        relay.stop()
        server.stop()
        shutil.rmtree(root)
    report(f"first run of a watch list of {count} objects of 10 KiB, {rtt_ms} ms a round trip "
           f"(launcher: its whole run)", results)


def node_checksum(path, algorithm):
    """The object's checksum as S3 gives it, from the AWS libraries the test
    endpoint uses (not the launcher's own code)."""
    modules = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e",
                           "s3env", "node_modules")
    script = f"""
      const fs = require('fs');
      const {{ Crc64Nvme }} = require('@aws-sdk/crc64-nvme');
      const {{ Crc32c }} = require('@aws-crypto/crc32c');
      const c = '{algorithm}' === 'CRC64NVME' ? new Crc64Nvme() : new Crc32c();
      const fd = fs.openSync(process.argv[1], 'r');
      const buf = Buffer.alloc(1 << 24);
      for (let n; (n = fs.readSync(fd, buf)) > 0;) c.update(buf.subarray(0, n));
      Promise.resolve(c.digest()).then((d) => {{
        const b = typeof d === 'number' ? Buffer.alloc(4) : Buffer.from(d);
        if (typeof d === 'number') b.writeUInt32BE(d >>> 0);
        process.stdout.write(b.toString('base64'));
      }});
    """
    return subprocess.run(["node", "-e", script, path], check=True, capture_output=True,
                          text=True, env={**os.environ, "NODE_PATH": modules}).stdout


def bench_checked(env, env_vars, work, size):
    """The download job with the object checked whole: nginx gives each copy
    of one object another full-object checksum."""
    import base64
    import hashlib
    root = os.path.join(work, "checked")
    os.makedirs(root)
    path = os.path.join(root, "none.bin")
    with open(path, "wb") as f:
        subprocess.run(["head", "-c", str(size), "/dev/urandom"], check=True, stdout=f)
    sha256 = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 24):
            sha256.update(chunk)
    sums = {"crc64nvme": node_checksum(path, "CRC64NVME"), "crc32c": node_checksum(path, "CRC32C"),
            "sha256": base64.b64encode(sha256.digest()).decode()}
    extra = ""
    for name, value in sums.items():
        os.link(path, os.path.join(root, name + ".bin"))
        extra += (f'location = /{name}.bin {{ add_header x-amz-checksum-{name} "{value}"; '
                  f'add_header x-amz-checksum-type FULL_OBJECT; }}\n')
    server = Server(env, root, extra=extra)
    try:
        server.publish({"app.zip": s3env.EMPTY_ZIP, "watch.txt": b""})
        wall0, cpu0 = baseline_run(work, env_vars)
        results = {}
        # Twice each, in turn; the faster run counts. The earlier binary, when
        # given, checks each checksum beside.
        binaries = [""] + (["before "] if os.environ.get("LAUNCHER_BEFORE") else [])
        for name in (["none"] + list(sums)) * 2:
            server.publish({"watch.txt": f"{name}.bin\n".encode()})
            for which in binaries if name != "none" else [""]:
                app = (before_folder(work, f"checked-{name}-b") if which else
                       launcher_folder(work, f"checked-{name}"))
                wall, cpu, rss = measure(launcher_command(app), app, env_vars)
                if os.path.getsize(os.path.join(app, f"{name}.bin")) != size:
                    raise RuntimeError(f"the launcher did not fetch {name}.bin")
                label = "launcher" if name == "none" else which + name
                if label not in results or wall - wall0 < results[label][0]:
                    results[label] = (wall - wall0, cpu - cpu0, rss)
                shutil.rmtree(app)
    finally:
        server.stop()
        shutil.rmtree(root)
    report(f"download of {size // MiB} MiB checked whole (launcher: unchecked; the others: "
           f"the launcher checking that checksum; each its run minus a run without the object, "
           f"the faster of two)",
           results)


def bench_resume(env, env_vars, work, size, cut_percent):
    """A download cut after `cut_percent` of the object, then the next run:
    the bytes each run received."""
    root = os.path.join(work, "resumed")
    os.makedirs(root)
    server = Server(env, root, port=8443)
    server.publish({"app.zip": s3env.EMPTY_ZIP, "watch.txt": b"big.bin\n", "big.bin": size})
    rows = []
    runs = [("launcher", launcher_folder(work, "resume"))]
    before = before_folder(work, "resume-before")
    if before:
        runs.append(("before", before))
    try:
        for name, app in runs:
            relay = Relay(env, 8443, 0, cut_after=size * cut_percent // 100)
            try:
                subprocess.run(launcher_command(app), cwd=app, env=env_vars,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            finally:
                first = relay.stop()
            relay = Relay(env, 8443, 0)
            try:
                wall, _, _ = measure(launcher_command(app), app, env_vars)
            finally:
                second = relay.stop()
            if os.path.getsize(os.path.join(app, "big.bin")) != size:
                raise RuntimeError(f"{name} did not complete the object")
            rows.append((name, first, second, wall))
            shutil.rmtree(app)
    finally:
        server.stop()
        shutil.rmtree(root)
    print(f"\ndownload of {size // MiB} MiB cut after {cut_percent}%, then the next run "
          f"(bytes the server sent, all answers included)")
    print(f"{'tool':<14}{'cut run MB':>12}{'next run MB':>13}{'% of object':>13}{'next wall s':>13}")
    for name, first, second, wall in rows:
        print(f"{name:<14}{first / 1e6:>12.1f}{second / 1e6:>13.1f}{100 * second / size:>13.1f}"
              f"{wall:>13.2f}")


def write_pages(root, count, per_page=1000):
    """A listing of `count` keys in pages of `per_page`, as S3 pages it:
    pages/<marker>.xml, NextMarker and NextContinuationToken the page's last key."""
    pages = os.path.join(root, "pages")
    os.makedirs(pages)
    keys = [f"key-{i:07}" for i in range(count)]
    marker = ""
    for start in range(0, count, per_page):
        page = keys[start:start + per_page]
        more = start + per_page < count
        entries = "".join(
            f"<Contents><Key>{k}</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>"
            f"<ETag>&quot;0123456789abcdef0123456789abcdef&quot;</ETag><Size>10</Size>"
            f"<StorageClass>STANDARD</StorageClass></Contents>" for k in page)
        tail = (f"<IsTruncated>true</IsTruncated><NextMarker>{page[-1]}</NextMarker>"
                f"<NextContinuationToken>{page[-1]}</NextContinuationToken>" if more
                else "<IsTruncated>false</IsTruncated>")
        with open(os.path.join(pages, marker + ".xml"), "w") as f:
            f.write(f"<ListBucketResult><Name>{BUCKET}</Name><KeyCount>{len(page)}</KeyCount>"
                    f"{entries}{tail}</ListBucketResult>")
        marker = page[-1]
    return keys


def bench_listing(env, env_vars, work, count, watched):
    """A run that finds nothing changed in a bucket of `count` keys."""
    root = os.path.join(work, "listed")
    os.makedirs(root)
    keys = write_pages(root, count)
    # The configured objects are keys of the listing; watched ones are spread over it.
    step = max(1, count // watched)
    watch = [keys[i] for i in range(0, count, step)][:watched]
    for k in [keys[0]] + watch:
        with open(os.path.join(root, k), "wb") as f:
            f.write(s3env.EMPTY_ZIP)
    # keys[1] is the watch list, keys[2] an empty one.
    with open(os.path.join(root, keys[1]), "wb") as f:
        f.write("".join(k + "\n" for k in watch).encode())
    open(os.path.join(root, keys[2]), "wb").close()
    server = Server(env, root)
    try:
        results = {}
        settings = {"ZIP": keys[0]}
        runs = [("launcher", launcher_folder, "")]
        if os.environ.get("LAUNCHER_BEFORE"):
            runs.append(("before", before_folder, "-before"))
        for name, make, suffix in runs:
            for label, watch_key in ((name, keys[2]), (f"{name}+{watched}", keys[1])):
                app = make(work, f"list{suffix}-{watch_key}", WATCH=watch_key, **settings)
                # A first run records every time; the measured run finds them current.
                subprocess.run(launcher_command(app), cwd=app, env=env_vars, check=False,
                               stdout=subprocess.DEVNULL)
                # CPU-bound and noisy on a shared machine: the fastest of three.
                results[label] = min(
                    (measure(launcher_command(app), app, env_vars) for _ in range(3)),
                    key=lambda r: r[0])
                shutil.rmtree(app)
        results["aws s3 ls"] = measure(["sh", "-c", f"/usr/bin/aws s3 ls s3://{BUCKET} >/dev/null"],
                                       work, env_vars)
    finally:
        server.stop()
        shutil.rmtree(root)
    report(f"unchanged run over a listing of {count:,} keys (launcher: its whole run, the "
           f"fastest of three; +{watched}: with a watch list of {watched} of them)", results)


def bench_signed(env, env_vars, work, size, rtts, rates):
    """What signing costs: an unchanged run with PUBKEY (one more small GET,
    release.sig, beside the listing) against one without, direct and behind
    a relay of each round trip in `rtts`; and the download of `size` bytes
    checked against the manifest's SHA-256 against the same unchecked, at
    each link rate of `rates` (Mbit/s; 0: loopback as it is)."""
    import hashlib
    from signing_test import Keys
    keys = Keys()
    root = os.path.join(work, "signed")
    os.makedirs(root)

    def sign(objects):
        """release.sig naming the served objects `objects`."""
        lines = [f"launcher-release 1\nbucket {BUCKET}\nversion 1\n"
                 f"expires {time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime(time.time() + 86400))}\n"]
        for key in objects:
            digest = hashlib.sha256()
            with open(os.path.join(root, key), "rb") as f:
                while chunk := f.read(1 << 24):
                    digest.update(chunk)
            lines.append(f"object {os.path.getsize(os.path.join(root, key))} "
                         f"{digest.hexdigest()} {key}\n")
        return keys.sign("".join(lines).encode())

    signed = {"HIS": "his.json", "PUBKEY": keys.word("primary")}
    try:
        for rtt in rtts:
            server = Server(env, root, port=8443 if rtt else 443)
            relay = Relay(env, 8443, rtt) if rtt else None
            try:
                server.publish({"app.zip": s3env.EMPTY_ZIP, "watch.txt": b""})
                server.publish({"release.sig": sign(["app.zip", "watch.txt"])})
                results = {}
                for label, settings in (("launcher", signed), ("unsigned", {})):
                    app = launcher_folder(work, f"signed-noop-{rtt}-{label}", **settings)
                    # A first run installs; the measured runs find nothing changed.
                    measure(launcher_command(app), app, env_vars)
                    results[label] = min((measure(launcher_command(app), app, env_vars)
                                          for _ in range(5)), key=lambda r: r[0])
                    shutil.rmtree(app)
            finally:
                if relay:
                    relay.stop()
                server.stop()
            report(f"unchanged run, {rtt} ms a round trip (launcher: with PUBKEY, release.sig "
                   f"checked; unsigned: without; the fastest of five)", results)
        for rate in rates:
            server = Server(env, root)
            if rate:  # a link of that rate: the kernel's token bucket on loopback
                subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate",
                                f"{rate}mbit", "burst", "256kb", "latency", "100ms"], check=True)
            try:
                server.publish({"app.zip": s3env.EMPTY_ZIP, "big.bin": size,
                                "watch.txt": b"big.bin\n"})
                server.publish({"release.sig": sign(["app.zip", "watch.txt", "big.bin"])})
                results = {}
                for label, settings in (("launcher", signed), ("unsigned", {})) * 2:
                    app = launcher_folder(work, f"signed-dl-{label}", **settings)
                    wall, cpu, rss = measure(launcher_command(app), app, env_vars)
                    if os.path.getsize(os.path.join(app, "big.bin")) != size:
                        raise RuntimeError(f"{label} did not fetch big.bin")
                    if label not in results or wall < results[label][0]:
                        results[label] = (wall, cpu, rss)
                    shutil.rmtree(app)
            finally:
                if rate:
                    subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=True)
                server.stop()
            link = f"a link of {rate} Mbit/s" if rate else "loopback, no limit"
            report(f"first run with an object of {size // MiB} MiB, {link} "
                   f"(launcher: with PUBKEY, its SHA-256 checked against the manifest; "
                   f"unsigned: no check; the faster of two)", results)
    finally:
        shutil.rmtree(root)
        shutil.rmtree(keys.dir)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--download-mib", type=int, nargs="*", default=[100, 1024])
    parser.add_argument("--extract-mib", type=int, nargs="*", default=[100, 300])
    parser.add_argument("--files", type=int, default=3000)
    parser.add_argument("--watch", type=int, default=500)
    parser.add_argument("--rtt-ms", type=int, nargs="*", default=[10, 50])
    parser.add_argument("--listing-keys", type=int, nargs="*", default=[1000000])
    parser.add_argument("--watched", type=int, default=1000)
    parser.add_argument("--checked-mib", type=int, nargs="*", default=[1024])
    parser.add_argument("--resume-mib", type=int, nargs="*", default=[1024])
    parser.add_argument("--cut-percent", type=int, default=90)
    parser.add_argument("--delta-mib", type=int, nargs="*", default=[291])
    parser.add_argument("--delta-files", type=int, default=3121)
    parser.add_argument("--delta-percents", type=int, nargs="*", default=[1, 10, 50, 100])
    parser.add_argument("--entries", type=int, nargs="*", default=[300000])
    parser.add_argument("--web-files", type=int, nargs="*", default=[100000])
    parser.add_argument("--signed-mib", type=int, nargs="*", default=[1024])
    parser.add_argument("--signed-rtt-ms", type=int, nargs="*", default=[0, 10])
    parser.add_argument("--signed-rate-mbit", type=int, nargs="*", default=[0, 1600])
    args = parser.parse_args()
    env = s3env.S3Environment(services=False, extra_hosts=[BUCKET])
    work = tempfile.mkdtemp(prefix="launcher_bench.", dir=os.environ.get("BENCH_DIR", "/tmp"))
    root = os.path.join(work, "served")
    os.makedirs(root)
    os.chmod(work, 0o755)
    os.chmod(root, 0o755)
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
        if args.download_mib or args.extract_mib:
            server = Server(env, root)
            try:
                for mib in args.download_mib:
                    bench_download(server, env_vars, work, mib * MiB)
                for mib in args.extract_mib:
                    bench_extract(server, env_vars, work, mib * MiB, args.files)
            finally:
                server.stop()
        for mib in args.checked_mib:
            bench_checked(env, env_vars, work, mib * MiB)
        for mib in args.resume_mib:
            bench_resume(env, env_vars, work, mib * MiB, args.cut_percent)
        for mib in args.delta_mib:
            bench_delta(env, env_vars, work, mib * MiB, args.delta_files, args.delta_percents)
        for count in args.entries:
            bench_entries(env, env_vars, work, count, "empty")
        for count in args.web_files:
            bench_entries(env, env_vars, work, count, "web")
        for mib in args.signed_mib:
            bench_signed(env, env_vars, work, mib * MiB, args.signed_rtt_ms, args.signed_rate_mbit)
        for rtt in args.rtt_ms if args.watch else []:
            bench_watch(env, env_vars, work, args.watch, rtt)
        for count in args.listing_keys:
            bench_listing(env, env_vars, work, count, args.watched)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        env.stop()


if __name__ == "__main__":
    main()
