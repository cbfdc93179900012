import os
import signal
import unittest

from harness import Terminal

STAMP = r"\d\d/\d\d/\d{4} \d\d:\d\d:\d\d "
FULL = "VELT2500 Beta 12.01c"


class Lifecycle(unittest.TestCase):
    def run_and_stop(self, sig, env):
        term = Terminal(env=env)
        self.addCleanup(term.close)
        term.start("some", "words")
        self.assertTrue(term.wait_for("term.log", "Started"), term.read("term.log"))
        code, out, err = term.stop(sig)
        return term, code, out, err

    def test_signals_stop_in_order_with_exit_code_zero(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                term, code, out, err = self.run_and_stop(
                    sig, {"VELT_LOG_LEVEL": "6", "VELT_LOG_FILE": "term.log"})
                self.assertEqual(code, 0, err)
                lines = term.read("term.log").splitlines()
                self.assertEqual(len(lines), 3, lines)
                for line in lines:
                    self.assertRegex(line, "^" + STAMP)
                self.assertEqual(lines[0][20:], FULL + " - Started. (DEBUG)")
                self.assertEqual(lines[1][20:], "CDize: Exit")
                self.assertEqual(lines[2][20:], FULL + " - Stopped(0).")
                # the console gets the same lines
                self.assertEqual(out.splitlines(), lines)

    def test_closed_standard_descriptors_do_not_stop_it(self):
        term = Terminal(env={"VELT_LOG_LEVEL": "6", "VELT_LOG_FILE": "term.log"})
        self.addCleanup(term.close)
        term.start(preexec=lambda: (os.close(0), os.close(1), os.close(2)))
        self.assertTrue(term.wait_for("term.log", "Started"), term.read("term.log"))
        code, _, _ = term.stop(signal.SIGTERM)
        self.assertEqual(code, 0)
        self.assertTrue(term.read("term.log").endswith(FULL + " - Stopped(0).\n"))

    def test_log_settings_come_from_config_ini_and_the_environment_overrides_them(self):
        config = "[LOG]\nLEVEL=6\nFILE=fromini.log\n"
        term = Terminal(files={"config.ini": config})
        self.addCleanup(term.close)
        term.start()
        self.assertTrue(term.wait_for("fromini.log", "Started"), term.read("fromini.log"))
        self.assertEqual(term.stop(signal.SIGTERM)[0], 0)
        # The store wrote the passwords encoded beside the hand-written keys.
        ini = term.read("config.ini")
        self.assertIn("FILE=fromini.log", ini)
        self.assertRegex(ini, r"\nPASSWORD=[0-9A-F]{32}\n")
        self.assertNotIn("pelican", ini)

        term = Terminal(files={"config.ini": config + "ENABLE=1\n"},
                        env={"VELT_LOG_FILE": "fromenv.log"})
        self.addCleanup(term.close)
        term.start()
        self.assertTrue(term.wait_for("fromenv.log", "Started"), term.read("fromenv.log"))
        self.assertEqual(term.stop(signal.SIGTERM)[0], 0)
        self.assertEqual(term.read("fromini.log"), "")


if __name__ == "__main__":
    unittest.main()
