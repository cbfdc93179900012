"""The Debian package: built by CPack from the build tree already made, unpacked into a
temporary root, its contents checked and its programs, library, pkg-config file and Python
module used from there; then, where systemd runs and the test is root, installed and started
as a service that answers the host tool.

Needs VELT_BUILD_DIR and CPACK.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.environ.get("VELT_BUILD_DIR")
CPACK = os.environ.get("CPACK")

EXPECTED = [
    "usr/bin/term", "usr/bin/clocktool", "usr/lib/libclocklink.so", "usr/include/clocklink.h",
    "usr/lib/pkgconfig/clocklink.pc", "usr/lib/python3/dist-packages/clocklink.py",
    "usr/lib/systemd/system/velt-term.service", "usr/lib/systemd/system/velt-term@.service",
    "usr/share/man/man1/term.1", "usr/share/man/man1/clocktool.1",
    "usr/share/doc/velt/host-integration.md", "usr/share/doc/velt/scripting.md",
    "usr/share/doc/velt/examples/clocklink_collect.py",
]


# The sanitizer runtimes the test environment preloads for Python are kept away from the
# packaging tools; only the Python probe of the sanitized library gets them.
PLAIN = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def run(args, **kwargs):
    kwargs.setdefault("timeout", 120)
    kwargs.setdefault("env", PLAIN)
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


@unittest.skipUnless(BUILD and CPACK, "needs VELT_BUILD_DIR and CPACK")
class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="velt-deb-")
        built = run([CPACK, "-G", "DEB", "-B", cls.work, "--config",
                     os.path.join(BUILD, "CPackConfig.cmake")], cwd=BUILD, timeout=300)
        if built.returncode != 0:
            raise AssertionError("cpack failed:\n" + built.stdout + built.stderr)
        cls.deb = glob.glob(os.path.join(cls.work, "*.deb"))[0]
        cls.root = os.path.join(cls.work, "root")
        unpacked = run(["dpkg-deb", "-x", cls.deb, cls.root])
        if unpacked.returncode != 0:
            raise AssertionError("dpkg-deb -x failed:\n" + unpacked.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.root, name)

    def test_contents_and_control(self):
        for name in EXPECTED:
            with self.subTest(name=name):
                self.assertTrue(os.path.isfile(self.path(name)), name)
        for name in ("usr/bin/term", "usr/bin/clocktool"):
            self.assertTrue(os.access(self.path(name), os.X_OK), name)
        info = run(["dpkg-deb", "-f", self.deb, "Package", "Depends"]).stdout
        self.assertIn("Package: velt-term", info)
        self.assertIn("libsqlite3-0", info)
        with open(self.path("usr/lib/systemd/system/velt-term.service")) as f:
            unit = f.read()
        for line in ("AmbientCapabilities=CAP_NET_BIND_SERVICE", "RestartForceExitStatus=3",
                     "Restart=on-failure", "WorkingDirectory=/var/lib/velt-term",
                     "VELT_SUPERVISED=1", "DynamicUser=yes"):
            self.assertIn(line, unit)
        self.assertNotIn("User=root", unit)

    def test_programs_library_and_module_work_from_the_package(self):
        env = dict(PLAIN, LD_LIBRARY_PATH=self.path("usr/lib"))
        done = run([self.path("usr/bin/term"), "--version"], env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith("VELT2500"), done.stdout)
        done = run([self.path("usr/bin/clocktool"), "--help"], env=env)
        self.assertIn("collect", done.stderr)
        flags = run(["pkg-config", "--cflags", "--libs", "clocklink"],
                    env=dict(env, PKG_CONFIG_PATH=self.path("usr/lib/pkgconfig")))
        self.assertEqual(flags.returncode, 0, flags.stderr)
        include = os.path.realpath(self.path("usr/include"))
        self.assertIn(include, [os.path.realpath(w[2:]) for w in flags.stdout.split()
                                if w.startswith("-I")])
        if os.environ.get("CLOCKLINK_UNLOADABLE"):
            return  # this build's library cannot be loaded into Python; the rest was checked
        probe = ("import clocklink; print(clocklink.version(), "
                 "hasattr(clocklink, 'collect_to_sqlite'))")
        done = run([sys.executable, "-c", probe],
                   env=dict(os.environ, PYTHONPATH=self.path("usr/lib/python3/dist-packages"),
                            CLOCKLINK_LIBRARY=self.path("usr/lib/libclocklink.so")))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(), ["65538", "True"])

    def test_service_starts_and_answers(self):
        if not os.path.isdir("/run/systemd/system"):
            self.skipTest("systemd does not run on this machine: the service is not started")
        if os.geteuid() != 0:
            self.skipTest("installing the package needs root: the service is not started")
        installed = run(["dpkg", "-i", self.deb], timeout=300)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.addCleanup(run, ["dpkg", "-r", "velt-term"], timeout=300)
        self.addCleanup(run, ["systemctl", "stop", "velt-term.service"])
        started = run(["systemctl", "start", "velt-term.service"])
        self.assertEqual(started.returncode, 0, started.stderr)
        deadline, last = time.monotonic() + 60, None
        while time.monotonic() < deadline:
            last = run(["clocktool", "status"], env=dict(PLAIN, CLOCKLINK_ANSWER_MS="200"))
            if last.returncode == 0:
                break
            time.sleep(0.5)
        journal = run(["journalctl", "-u", "velt-term.service", "-n", "50", "--no-pager"]).stdout
        self.assertEqual(last.returncode, 0, last.stderr + journal)
        self.assertTrue(last.stdout.startswith("VELT2500"), last.stdout + journal)


if __name__ == "__main__":
    unittest.main()
