"""term's own start options: --help, --version and --dir, with a directory that cannot be used
refused before anything starts."""
import os
import signal
import subprocess
import tempfile
import unittest

from harness import Terminal

TERM = os.environ.get("VELT_TERM")


@unittest.skipUnless(TERM, "VELT_TERM names no term")
class StartOptions(unittest.TestCase):
    def run_term(self, *args, cwd=None):
        env = dict(os.environ, VELT_DISPLAY="none", VELT_SOUND="none")
        return subprocess.run([TERM, *args], capture_output=True, text=True, timeout=60,
                              cwd=cwd or tempfile.gettempdir(), env=env)

    def test_help_and_version(self):
        done = self.run_term("--help")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("--dir DIRECTORY", done.stdout)
        done = self.run_term("--version")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"^VELT2500 .*\d+\.\d+")

    def test_unusable_directory_is_refused_with_a_message(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        plain = os.path.join(scratch.name, "file")
        with open(plain, "w") as f:
            f.write("x")
        cases = [(("--dir", os.path.join(scratch.name, "missing")), 1, "No such file"),
                 (("--dir", plain), 1, "not a directory"),
                 (("--dir",), 2, "needs the terminal directory")]
        if os.geteuid() != 0:  # root may write anywhere
            locked = os.path.join(scratch.name, "locked")
            os.mkdir(locked, 0o500)
            cases.append((("--dir", locked), 1, "not readable and writable"))
        for args, code, message in cases:
            with self.subTest(args=args):
                done = self.run_term(*args)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertIn("term:", done.stderr)
        self.assertEqual(sorted(os.listdir(scratch.name)), sorted(
            ["file"] + (["locked"] if os.geteuid() != 0 else [])))

    def test_runs_in_the_directory_given(self):
        term = Terminal(files={"config.ini": "[READER]\nNREADER=0\n[LOG]\nFILE=term.log\n"
                                             "LEVEL=6\n"})
        self.addCleanup(term.close)
        elsewhere = tempfile.TemporaryDirectory()
        self.addCleanup(elsewhere.cleanup)
        # Started from another directory, with a relative name: it works in the one named.
        relative = os.path.relpath(term.path, elsewhere.name)
        term.proc = subprocess.Popen([TERM, "--dir", relative, "some", "words"],
                                     cwd=elsewhere.name, env=term.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.assertTrue(term.wait_for("term.log", "CDize: Memory: Installed", 60), term.read("term.log"))
        code, _, err = term.stop(signal.SIGTERM)
        self.assertEqual(code, 0, err)
        self.assertEqual(os.listdir(elsewhere.name), [])


if __name__ == "__main__":
    unittest.main()
