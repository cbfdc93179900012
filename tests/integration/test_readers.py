"""A badge presented by a simulated reader device ends as a punch in timb.dat of the real
term: reader thread, hand-over, terminal thread, the BADGEVALID script and the punch store."""
import os
import signal
import sys
import time
import unittest

from harness import Terminal

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "readers"))
import devsim  # noqa: E402

LOG = {"VELT_LOG_LEVEL": "6", "VELT_LOG_FILE": "term.log"}


class ReaderPunch(unittest.TestCase):
    def test_badge_from_a_serial_reader_is_stored_as_a_punch(self):
        device = devsim.SerialDevice()
        self.addCleanup(device.close)
        config = ("[SERIAL]\nCOM1=%s\n"
                  "[READER]\nNREADER=1\nTYPE0=6\nPC0=\\r\n" % device.path)
        term = Terminal(env=LOG, files={"config.ini": config, "valid.scr": "TIMB WRITE\nEND\n"})
        self.addCleanup(term.close)
        term.start()
        self.assertTrue(term.wait_for("term.log", "Start CardReaderSerial COM1"),
                        term.read("term.log"))
        self.assertTrue(term.wait_for("term.log", "Ready"), term.read("term.log"))
        device.present("12345")

        def stored():
            try:
                with open(term.file("timb.dat"), "rb") as f:
                    return b"12345" in f.read()
            except FileNotFoundError:
                return False
        self.assertTrue(devsim.wait_until(stored, 20), term.read("term.log"))
        self.assertIn("Lettore 0 Port 0 code 0", term.read("term.log"))
        self.assertEqual(term.stop(signal.SIGTERM)[0], 0)


if __name__ == "__main__":
    unittest.main()
