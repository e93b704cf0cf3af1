"""The launch sequence of the real binary, before any bucket is reached."""

import os
import unittest

from harness import AppFolder, require_private_network

CONFIG = """[default]
BUCKET = demo-bucket
ZIP = app.zip
WATCH = watch.txt
HIS = his.json
CMD = app
"""


class LaunchSequenceTest(unittest.TestCase):
    def setUp(self):
        require_private_network()
        self.app = AppFolder()
        self.addCleanup(self.app.cleanup)

    def test_enters_app_folder_and_reads_its_configuration(self):
        self.app.write("$launcher.ini", CONFIG)
        # An empty argument 1 falls back to the program's own name.
        status, out, err = self.app.run("", "extra")
        exe, app = self.app.exe, self.app.app
        self.assertEqual(out, f"args [{exe}  extra]\ncurrentpath {app}\nbucket demo-bucket\n"
                              "skey app.zip\n")
        self.assertTrue(err.startswith("panic: app.zipがBucketに見つかりません\n"), err)
        self.assertEqual(status, 2)

    def test_argument_one_names_the_configuration(self):
        self.app.write("$launcher.ini", CONFIG)
        self.app.write("$prod.ini", CONFIG.replace("demo-bucket", "prod-bucket"))
        status, out, _ = self.app.run("prod")
        self.assertIn("\nbucket prod-bucket\n", out)
        self.assertEqual(status, 2)

    def test_proxy_line_never_shows_the_password(self):
        self.app.write("$launcher.ini", CONFIG + "PROXY = proxy.test\nPROXYPORT = 3128\n"
                                                 "PROXYID = user\nPROXYPASS = s3cret\n")
        _, out, err = self.app.run()
        self.assertIn("\nProxy :http://user@proxy.test:3128\nskey app.zip\n", out)
        self.assertNotIn("s3cret", out + err)

    def test_unreadable_configurations_end_the_run(self):
        cases = {
            "missing": None,
            "a folder": "dir",
            "key without value": "[default]\nBUCKET\n",
            "header with comment": "[default] ; main\n",
            "utf-16 with header": "\ufeff[default]\nBUCKET = b\n".encode("utf-16-le"),
            "unclosed quote": "[default]\nCMD = `app\n",
        }
        for name, content in cases.items():
            with self.subTest(name):
                path = os.path.join(self.app.app, "$launcher.ini")
                if content == "dir":
                    os.mkdir(path)
                elif content is not None:
                    self.app.write("$launcher.ini", content,
                                   "wb" if isinstance(content, bytes) else "w")
                status, out, err = self.app.run()
                self.assertEqual(err, "panic: $launcher.iniが読めません\n")
                self.assertEqual(out, f"args [{self.app.exe}]\ncurrentpath {self.app.app}\n")
                self.assertEqual(status, 2)
                if os.path.isdir(path):
                    os.rmdir(path)
                elif os.path.exists(path):
                    os.remove(path)

    def test_garbage_configuration_gives_a_defined_result(self):
        for seed in range(20):
            data = os.urandom(4096) + b"\n[default]\n" + os.urandom(64)
            self.app.write("$launcher.ini", data, "wb")
            status, _, err = self.app.run()
            self.assertEqual(status, 2, seed)
            self.assertTrue(err.startswith("panic: "), err)


class WorkingDirectoryTest(unittest.TestCase):
    def setUp(self):
        require_private_network()

    def test_temp_folder_keeps_the_inherited_directory(self):
        app = AppFolder(bin_dir="Temp")
        self.addCleanup(app.cleanup)
        with open(os.path.join(app.root, "$launcher.ini"), "w") as f:
            f.write(CONFIG.replace("demo-bucket", "inherited"))
        status, out, _ = app.run()
        self.assertEqual(out, f"args [{app.exe}]\nbucket inherited\nskey app.zip\n")
        self.assertEqual(status, 2)

    def test_relative_and_bare_argument_zero(self):
        app = AppFolder()
        self.addCleanup(app.cleanup)
        app.write("$launcher.ini", CONFIG)
        # Relative: from the folder above the application, "app/bin/launcher".
        _, out, _ = app.run(argv0="app/bin/launcher", cwd=app.root)
        self.assertEqual(out, "args [app/bin/launcher]\ncurrentpath app\nbucket demo-bucket\n"
                              "skey app.zip\n")
        # Bare name: no directory change, the configuration is looked for here.
        _, out, err = app.run(argv0="launcher", cwd=app.root)
        self.assertEqual(out, "args [launcher]\ncurrentpath \n")
        self.assertEqual(err, "panic: $launcher.iniが読めません\n")

    def test_program_file_name_up_to_first_dot_names_the_configuration(self):
        app = AppFolder(name="my.tool.bin")
        self.addCleanup(app.cleanup)
        app.write("$my.ini", CONFIG)
        status, out, _ = app.run()
        self.assertIn("\nbucket demo-bucket\n", out)
        self.assertEqual(status, 2)


if __name__ == "__main__":
    unittest.main()
