"""A station simulated on a pseudo-terminal on the RS485 bus of the real term: it is brought on
line, gets its firmware and clock, delivers a badge that ends as a punch, hands keys to its
station script, receives the script's messages, and shows in the monitor's figures."""
import os
import sys
import time
import unittest

from harness import Terminal
import test_monitor as monitor

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "readers"))
import devsim  # noqa: E402
import stationsim  # noqa: E402

LOG = {"VELT_LOG_LEVEL": "7", "VELT_LOG_FILE": "term.log"}
FIRMWARE = b":020000040000FA\r\n:10000000112233445566778899AABBCCDDEEFF0077\r\n:00000001FF"
STORE = "TIMB WRITE\nEND\n"
# The station's script: what it shows when it comes on line and when it goes, and where its
# keys go.
STATION_SCRIPT = """:INIT
RS485SEND %RS485ID K8200Benvenuto
END
:UPDDATE
END
:KEYPRESSED
AECHO keys.txt key %KEY485 reader %READER485
END
:KEYTIMEOUT
AECHO keys.txt timeout
END
:RESET
RS485SEND %RS485ID K8200Arrivederci
END
"""


def punch_stored(term, code):
    try:
        with open(term.file("timb.dat"), "rb") as f:
            return code.encode() in f.read()
    except FileNotFoundError:
        return False


class Rs485Station(unittest.TestCase):
    def start(self, station, firmware=FIRMWARE, kind=1):
        port = monitor.free_port()
        config = ("[SERIAL]\nCOM2=%s\n[RS485]\nENABLE=1\nPORT=1\nKEYTIMEOUT=300\n"
                  "[TELNET]\nPORT=%d\n[BADGE]\nLEN=7\n[READER]\nNREADER=1\nTYPE0=4\n"
                  "PORT0=%d\nCODE0=%d\n" % (station.path, port, station.address, kind))
        term = Terminal(env=LOG, files={
            "config.ini": config, "valid.scr": STORE, "notvalid.scr": STORE,
            "badbadge.scr": STORE, "rd%d.scr" % station.address: STATION_SCRIPT})
        self.addCleanup(term.close)
        if firmware is not None:
            with open(term.file("rd%d.hex" % station.address), "wb") as f:
                f.write(firmware)
        term.start()
        return term, port

    def wait(self, term, done, what, timeout=30):
        self.assertTrue(devsim.wait_until(done, timeout), what + "\n" + term.read("term.log"))

    def test_station_is_updated_delivers_a_badge_and_gets_messages(self):
        station = stationsim.Station(address=0x81)
        self.addCleanup(station.close)
        term, port = self.start(station)
        self.wait(term, lambda: b"K8200Benvenuto" in station.display, "INIT message")
        # The firmware went line by line without the line ends, and the station keeps the
        # checksum the terminal computed over the file.
        self.assertEqual(station.firmware, FIRMWARE.replace(b"\r", b"").split(b"\n"))
        self.assertEqual(station.downloads, 1)
        self.assertEqual(station.saved, stationsim.firmware_sum(FIRMWARE))
        self.assertIn(b"K8200     Attesa         Download    ", station.display)
        self.assertIn(b"K8210    Attendere   ", station.display)
        # Its clock is set once INIT has run.
        self.wait(term, lambda: any(r.startswith(b"K79") and len(r) == 9
                                    for r in station.requests), "clock")
        self.assertIn("Reader # 0 Online", term.read("term.log"))

        station.present_damaged(">0099999")
        station.present(">0012345")
        self.wait(term, lambda: punch_stored(term, "0012345"), "punch of the station's badge")
        self.assertFalse(punch_stored(term, "0099999"))
        self.assertIn("Chksum errata", term.read("term.log"))

        station.key("7")
        self.wait(term, lambda: "timeout" in term.read("keys.txt"), "key and its time-out")
        self.assertEqual(term.read("keys.txt"), "key 7 reader 0\ntimeout\n")

        # A station that restarted is brought on line again: checked (its firmware is current
        # now) and greeted once more.
        station.power_on()
        self.wait(term, lambda: station.display.count(b"K8200Benvenuto") == 2, "second INIT")
        self.assertIn("Power on 129", term.read("term.log"))
        self.assertEqual(station.downloads, 1)

        peer = monitor.Peer(port)
        self.addCleanup(peer.close)
        peer.login("system", "pelican")
        peer.read_until(monitor.PROMPT)
        dump = peer.command("rs485dump").decode(errors="replace")
        self.assertRegex(dump, r"Received packets +\d+\r\n")
        self.assertRegex(dump, r"\r\nD01 +\d+ +\d+ +0 +\d+ +\d+ 00   50\r\n")
        # The scan finds the station; a key stops it (a whole scan of absent stations takes
        # half a minute).
        peer.send(b"rs485dir\r\n")
        peer.read_until(b"Device 129 Ready", 15)
        peer.send(b"q")
        self.assertRegex(peer.read_until(monitor.PROMPT, 15), rb"Scan aborted at id 8[2-9a-f]")
        peer.close()

        term.stop_ok()
        self.assertIn(b"K8200Arrivederci", station.display)
        self.assertEqual(station.faults, [])
        self.assertEqual(station.rx.bad, 0)

    def test_current_firmware_is_not_sent_again(self):
        # A proximity station (kind 3): its tags go through the tag conversion.
        station = stationsim.Station(address=0x82, saved=stationsim.firmware_sum(FIRMWARE))
        self.addCleanup(station.close)
        term, _ = self.start(station, kind=3)
        self.wait(term, lambda: b"K8200Benvenuto" in station.display, "INIT message")
        self.assertEqual(station.downloads, 0)
        self.assertNotIn(b"K90", station.requests)
        self.assertIn("CRC", term.read("term.log"))
        # Site 001 and number 12345 become ">01" and the number in eight hexadecimal digits.
        station.present(">0010012345")
        self.wait(term, lambda: "Badge dopo _TIMB >0100003039" in term.read("term.log"), "tag")
        self.wait(term, lambda: punch_stored(term, "0100003"), "punch of the tag")
        term.stop_ok()
        self.assertEqual(station.faults, [])

    def test_failed_firmware_check_waits_for_the_next_attempt(self):
        class TimedStation(stationsim.Station):
            """Notes when each ping arrives."""

            def __init__(self, **kwargs):
                self.pings = []
                super().__init__(**kwargs)

            def take(self, text):
                if text == b"Q":
                    self.pings.append(time.monotonic())
                super().take(text)

        # The station answers, but no firmware file exists for it: each check fails at once.
        station = TimedStation(address=0x83)
        self.addCleanup(station.close)
        term, _ = self.start(station, firmware=None)
        self.wait(term, lambda: len(station.pings) >= 3, "a third attempt")
        # The attempts are the retry time apart (5 s), not one every cycle of the reader once
        # the first retry time has passed.
        gaps = [b - a for a, b in zip(station.pings, station.pings[1:3])]
        self.assertGreater(min(gaps), 3.0, term.read("term.log"))
        log = term.read("term.log")
        self.assertIn("Firmware drd1.hex device 131", log)
        self.assertNotIn(b"K8200Benvenuto", station.display)
        term.stop_ok()
        self.assertEqual(station.faults, [])


if __name__ == "__main__":
    unittest.main()
