"""Runs the real launcher binary in throwaway application folders.

The tests run only inside a private network namespace (the CTest entry starts
them under `unshare --net --mount`); `require_private_network` refuses to go
on when any interface other than loopback is visible.
"""

import os
import shutil
import subprocess
import tempfile


def require_private_network():
    # /proc/net/dev belongs to the caller's network namespace.
    with open("/proc/net/dev") as f:
        interfaces = {line.split(":")[0].strip() for line in f.readlines()[2:]}
    if interfaces - {"lo"}:
        raise RuntimeError("refusing to run outside a private network namespace; interfaces: "
                           + " ".join(sorted(interfaces)))


def launcher_binary():
    path = os.environ.get("LAUNCHER_BIN")
    if not path:
        raise RuntimeError("LAUNCHER_BIN is not set")
    return path


class AppFolder:
    """A temporary folder holding an application and the launcher in bin/."""

    def __init__(self, bin_dir="bin", name="launcher"):
        self.root = tempfile.mkdtemp(prefix="launcher_e2e.")
        self.app = os.path.join(self.root, "app")
        self.bin = os.path.join(self.app, bin_dir) if bin_dir else self.app
        os.makedirs(self.bin)
        self.exe = os.path.join(self.bin, name)
        shutil.copy(launcher_binary(), self.exe)

    def write(self, relpath, content, mode="w"):
        path = os.path.join(self.app, relpath)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, mode) as f:
            f.write(content)
        return path

    def run(self, *args, argv0=None, cwd=None, env=None, timeout=60):
        """Runs the launcher; returns (exit status, stdout, stderr) as text."""
        run_env = {"PATH": "/usr/bin:/bin", "HOME": self.root,
                   "AWS_EC2_METADATA_DISABLED": "true"}
        run_env.update(env or {})
        proc = subprocess.run([argv0 or self.exe, *args], executable=self.exe,
                              cwd=cwd or self.root, env=run_env, capture_output=True,
                              timeout=timeout)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)
