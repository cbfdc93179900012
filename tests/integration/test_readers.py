"""For every reader kind, a badge presented by a simulated device ends as a punch in timb.dat
of the real term: reader thread, hand-over, terminal thread, outcome script, punch store."""
import os
import sys
import unittest

from harness import Terminal

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "readers"))
import devsim  # noqa: E402

LOG = {"VELT_LOG_LEVEL": "6", "VELT_LOG_FILE": "term.log"}


def timb_holds(term, code):
    try:
        with open(term.file("timb.dat"), "rb") as f:
            return code.encode() in f.read()
    except FileNotFoundError:
        return False


# Every reader kind of this build: its device, its settings, how a card is presented and the
# code the punch must carry.
CASES = [
    ("plain serial", devsim.SerialDevice, {"TYPE0": 6, "PC0": "\\r"},
     lambda d: d.present("12345"), "12345"),
    ("reader head", devsim.HeadDevice, {"TYPE0": 0},
     lambda d: d.present(">0012345"), "0012345"),
    ("double head", lambda: devsim.HeadDevice(hardware=(2, 0), software=(0, 4)),
     {"TYPE0": 1, "CODE0": 0}, lambda d: d.present(">444"), "444"),
    ("proximity", devsim.ProximityDevice, {"TYPE0": 3},
     lambda d: d.present(0x84, [0x0A, 0x1B, 0x2C, 0x3D, 0x4E]), "0A1B2C3D4E"),
    ("PR525", lambda: devsim.Pr525Device(address=b"2"), {"TYPE0": 8, "CODE0": 2},
     lambda d: d.present(b"00000000000000054321", entry=True), "00000000000000054321"),
    ("smart card", devsim.SmartDevice, {"TYPE0": 2, "CODE0": 0},
     lambda d: d.insert(1, b"98765"), "98765"),
]


class ReaderPunch(unittest.TestCase):
    def test_each_reader_kind_delivers_a_badge_that_term_stores(self):
        for name, make, keys, present, code in CASES:
            with self.subTest(reader=name):
                device = make()
                self.addCleanup(device.close)
                settings = "".join("%s=%s\n" % item for item in keys.items())
                config = ("[SERIAL]\nCOM1=%s\n[BADGE]\nLEN=%d\n[READER]\nNREADER=1\n%s"
                          % (device.path, len(code), settings))
                store = "TIMB WRITE\nEND\n"
                term = Terminal(env=LOG, files={"config.ini": config, "valid.scr": store,
                                                "notvalid.scr": store, "badbadge.scr": store})
                try:
                    term.start()
                    self.assertTrue(term.wait_for("term.log", "Ready"), term.read("term.log"))
                    # A reader finishes its own start-up with its device after the terminal
                    # is ready; a card shown before that may be taken for start-up noise.
                    self.assertTrue(term.wait_for("term.log", "Reader # 0 Online", 30),
                                    term.read("term.log"))
                    present(device)
                    self.assertTrue(devsim.wait_until(lambda: timb_holds(term, code), 20),
                                    term.read("term.log"))
                    self.assertIn("Lettore 0 Port 0 code", term.read("term.log"))
                    term.stop_ok()
                finally:
                    term.close()


if __name__ == "__main__":
    unittest.main()
