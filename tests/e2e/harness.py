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

    def __init__(self, bin_dir="bin", name="launcher", program=None):
        self.root = tempfile.mkdtemp(prefix="launcher_e2e.")
        self.app = os.path.join(self.root, "app")
        self.bin = os.path.join(self.app, bin_dir) if bin_dir else self.app
        os.makedirs(self.bin)
        self.exe = os.path.join(self.bin, name)
        shutil.copy(program or launcher_binary(), self.exe)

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


def windows_build():
    """The folder holding launcher.exe and its test helpers, when the
    Windows program is under test (LAUNCHER_WIN_DIR), else None."""
    return os.environ.get("LAUNCHER_WIN_DIR")


class Wine:
    """Runs Windows programs under Wine with a prefix of the build's own. One
    wineserver is kept alive for the test process (inside its namespaces), so
    a run costs a fraction of a second."""

    _started = False

    @classmethod
    def env(cls, extra=None):
        env = {"WINEPREFIX": os.environ["LAUNCHER_WINEPREFIX"], "WINEDEBUG": "-all",
               "HOME": os.environ.get("HOME", "/root"), "PATH": "/usr/bin:/bin",
               "LANG": "C.UTF-8"}  # Wine stores Windows names as UTF-8 file names
        env.update(extra or {})
        if not cls._started:
            cls._started = True
            # Its output must not hold the test's pipes open.
            subprocess.run(["wineserver", "-p"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            # Wine starts its service processes (a desktop among them) on
            # first need, from whichever program needs them, and they keep
            # that program's standard handles; started here, they hold none
            # of a test's pipes.
            subprocess.run(["wine", "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
            subprocess.run(["wine", "explorer", "/desktop=shell,1x1", "cmd", "/c", "exit"],
                           env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120)
            import atexit
            atexit.register(lambda: subprocess.run(["wineserver", "-k"], env=env,
                                                   stderr=subprocess.DEVNULL))
        return env


class WineAppFolder(AppFolder):
    """An application folder with launcher.exe in bin/, run under Wine.
    Paths the program sees are on Wine's drive Z: (the whole file system)."""

    def __init__(self, bin_dir="bin", name="launcher.exe"):
        super().__init__(bin_dir, name, os.path.join(windows_build(), "launcher.exe"))

    def windows_path(self, path):
        return "Z:" + path.replace("/", "\\")

    def helper(self, name):
        return os.path.join(windows_build(), name)

    def run(self, *args, argv0=None, cwd=None, env=None, timeout=60, command_line=None):
        """Runs launcher.exe; returns (exit status, stdout, stderr) as text.
        With `argv0` or `command_line` it is started with exactly that command
        line, since `wine x.exe` writes argument 0 itself."""
        run_env = Wine.env({"AWS_EC2_METADATA_DISABLED": "true",
                            "SSL_CERT_FILE": "Z:\\etc\\ssl\\certs\\ca-certificates.crt"})
        run_env.update(env or {})
        if argv0 is not None or command_line is not None:
            line = command_line or " ".join([argv0, *args])
            cmd = ["wine", self.helper("start_exact.exe"), self.windows_path(self.exe), line]
        else:
            cmd = ["wine", self.exe, *args]
        try:
            proc = subprocess.run(cmd, cwd=cwd or self.root, env=run_env, capture_output=True,
                                  timeout=timeout)
        except subprocess.TimeoutExpired as e:
            raise AssertionError(f"launcher.exe did not end; it wrote:\n"
                                 f"{(e.stdout or b'').decode()[-2000:]}\n"
                                 f"{(e.stderr or b'').decode()[-2000:]}") from None
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def system_text(self, code):
        """The system's message for a Windows error code, as the launcher
        words it (asked at run time, never hard-coded)."""
        proc = subprocess.run(["wine", self.helper("start_exact.exe"), "--message", str(code)],
                              env=Wine.env(), capture_output=True, check=True)
        return proc.stdout.decode()
