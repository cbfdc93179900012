import os
import re
import signal
import unittest

from harness import Terminal

STAMP = r"\d\d/\d\d/\d{4} \d\d:\d\d:\d\d "
FULL = "VELT2500 Beta 12.01c"
LOG = {"VELT_LOG_LEVEL": "6", "VELT_LOG_FILE": "term.log"}
SUPERVISION = "CDize: Memory: Installed"


def messages(text):
    """The log lines without their time stamps (continuation lines dropped)."""
    return [line[20:] for line in text.splitlines() if re.match("^" + STAMP, line)]


class Lifecycle(unittest.TestCase):
    def start(self, env=LOG, files=None):
        term = Terminal(env=env, files=files)
        self.addCleanup(term.close)
        term.start("some", "words")
        return term

    def assert_in_order(self, lines, expected):
        pos = 0
        for text in expected:
            while pos < len(lines) and not lines[pos].startswith(text):
                pos += 1
            self.assertLess(pos, len(lines), "%r missing or out of order in %r" % (text, lines))
            pos += 1

    def test_start_up_reaches_supervision_and_signals_stop_in_order(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                term = self.start()
                self.assertTrue(term.wait_for("term.log", SUPERVISION), term.read("term.log"))
                code, out, err = term.stop(sig)
                self.assertEqual(code, 0, err)
                self.assert_in_order(messages(term.read("term.log")), [
                    "Eeprom: Format eeprom", "Eeprom: Alarm code 0",
                    "CDize: Startup 1, SuperIO 0", "CDize: Installed reader 1",
                    "CDize: Init Card read # 0 type 0", FULL + " - Started. (DEBUG)",
                    SUPERVISION, "CDize: Shutdown", "SafeSystem", "Stopping ftp server",
                    "Close Timb", "Close Log", "CDize: Exit", FULL + " - Stopped(0)."])
                self.assert_in_order(messages(out), [
                    "Close Log", "CDize: Exit", FULL + " - Stopped(0)."])
                # a clean stop clears the running flag
                with open(term.file("eeprom.bin"), "rb") as f:
                    data = f.read()
                self.assertEqual((len(data), data[:3]), (256, b"Zi\x00"))

    def test_empty_list_file_names_fall_back_to_their_defaults(self):
        # An empty BADGE:FILE or USER:FILE used to stop start-up on an assertion.
        term = self.start(files={"config.ini": "[BADGE]\nFILE=\n[USER]\nFILE=\n"})
        self.assertTrue(term.wait_for("term.log", SUPERVISION), term.read("term.log"))
        log = term.read("term.log")
        self.assertIn("BADGE:FILE '' not usable: badge.dat used", log)
        self.assertIn("USER:FILE '' not usable: user.dat used", log)
        self.assertTrue(os.path.exists(term.file("badge.dat")))
        code, _, err = term.stop()
        self.assertEqual(code, 0, err)

    def test_killed_terminal_records_alarm_one_at_the_next_start(self):
        term = self.start()
        self.assertTrue(term.wait_for("term.log", SUPERVISION), term.read("term.log"))
        term.proc.kill()
        term.proc.communicate()
        self.assertNotIn("Alarm code 1", term.read("term.log"))
        term.start()
        self.assertTrue(term.wait_for("term.log", "Alarm code 1"), term.read("term.log"))
        code, _, _ = term.stop(signal.SIGTERM)
        self.assertEqual(code, 0)
        with open(term.file("eeprom.bin"), "rb") as f:
            data = f.read()
        self.assertEqual(data[3], 2)  # formatted (0) and unclean stop (1)
        self.assertEqual((data[15], data[20]), (0, 1))

    def test_maintenance_mode_shows_its_text_and_skips_the_file_check(self):
        term = self.start(env=dict(LOG, VELT_LOG_LEVEL="7"),
                          files={"config.ini": "[CONFIG]\nBOOT=0\n"})
        self.assertTrue(term.wait_for("term.log", "* Maintenance mode *"), term.read("term.log"))
        code, _, _ = term.stop(signal.SIGTERM)
        self.assertEqual(code, 0)
        log = term.read("term.log")
        self.assertIn("Startup 0, SuperIO 0", log)
        self.assertNotIn("Check filesystem", log)

    def test_closed_standard_descriptors_do_not_stop_it(self):
        term = Terminal(env=LOG)
        self.addCleanup(term.close)
        term.start(preexec=lambda: (os.close(0), os.close(1), os.close(2)))
        self.assertTrue(term.wait_for("term.log", SUPERVISION), term.read("term.log"))
        code, _, _ = term.stop(signal.SIGTERM)
        self.assertEqual(code, 0)
        self.assertRegex(term.read("term.log"), r"(?s)Close Log\n.*CDize: Exit\n")

    def test_log_settings_come_from_config_ini_and_the_environment_overrides_them(self):
        config = "[LOG]\nLEVEL=6\nFILE=fromini.log\n"
        term = Terminal(files={"config.ini": config})
        self.addCleanup(term.close)
        term.start()
        self.assertTrue(term.wait_for("fromini.log", "Started"), term.read("fromini.log"))
        term.stop_ok()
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
        term.stop_ok()
        self.assertEqual(term.read("fromini.log"), "")


if __name__ == "__main__":
    unittest.main()
