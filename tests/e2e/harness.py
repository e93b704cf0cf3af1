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

    def _env(self, env):
        run_env = {"PATH": "/usr/bin:/bin", "HOME": self.root,
                   "AWS_EC2_METADATA_DISABLED": "true"}
        run_env.update(env or {})
        return run_env

    def run(self, *args, argv0=None, cwd=None, env=None, timeout=60):
        """Runs the launcher; returns (exit status, stdout, stderr) as text."""
        proc = subprocess.run([argv0 or self.exe, *args], executable=self.exe,
                              cwd=cwd or self.root, env=self._env(env), capture_output=True,
                              timeout=timeout)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def start(self, env=None):
        """Starts the launcher in the background, its output discarded."""
        return subprocess.Popen([self.exe], cwd=self.root, env=self._env(env),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def mount_tmpfs(self, size):
        """Moves the application folder onto a tmpfs of `size` ("40m"),
        mounted in this test process's own mount namespace."""
        keep = os.path.join(self.root, "keep")
        os.rename(self.app, keep)
        os.makedirs(self.app)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", self.app],
                       check=True)
        self._mounted = True
        shutil.copytree(keep, self.app, symlinks=True, dirs_exist_ok=True)
        shutil.rmtree(keep)

    def cleanup(self):
        if getattr(self, "_mounted", False):
            subprocess.run(["umount", "-l", self.app], check=False)
        shutil.rmtree(self.root, ignore_errors=True)
