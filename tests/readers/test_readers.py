"""Every reader class of the terminal against a simulated device on a pseudo-terminal: the
reader_drive program runs the real readers of a config.ini and prints each badge they hand
over."""
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import devsim  # noqa: E402


class Drive:
    """reader_drive in a scratch directory with the given READER settings, the device of
    reader port 0 as SERIAL:COM1."""

    def __init__(self, device, readers, env=None):
        self.dir = tempfile.TemporaryDirectory(prefix="velt-readers-")
        lines = ["[SERIAL]", "COM1=" + device.path, "[BADGE]", "MINTIME=1000", "[READER]"]
        lines.append("NREADER=%d" % len(readers))
        for n, settings in enumerate(readers):
            for key, value in settings.items():
                lines.append("%s%d=%s" % (key, n, value))
        with open(os.path.join(self.dir.name, "config.ini"), "w") as f:
            f.write("\n".join(lines) + "\n")
        self.badges = []
        self.proc = subprocess.Popen([os.environ["READER_DRIVE"]], cwd=self.dir.name,
                                     env=dict(os.environ, **(env or {})),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.ready = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.ready.wait(20):
            raise AssertionError("reader_drive did not start: " + self.log())

    def _read(self):
        for line in self.proc.stdout:
            text = line.decode(errors="replace").rstrip("\n")
            if text.startswith("READY"):
                self.ready.set()
            elif text.startswith("BADGE "):
                _, number, badge = text.split(" ", 2)
                self.badges.append((int(number), badge))

    def wait_badge(self, expected, timeout=10):
        return devsim.wait_until(lambda: expected in self.badges, timeout)

    def log(self):
        try:
            with open(os.path.join(self.dir.name, "drive.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def file(self, name):
        try:
            with open(os.path.join(self.dir.name, name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        try:
            self.proc.stdin.write(b"quit\n")
            self.proc.stdin.close()
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("reader_drive did not stop")
        finally:
            self.proc.stdout.close()
            self.proc.stderr.close()
            self.dir.cleanup()


class ReaderTest(unittest.TestCase):
    def start(self, device, readers, env=None):
        self.addCleanup(device.close)
        # Runs after the drive has stopped: whatever the terminal sent must have been good.
        self.addCleanup(lambda: self.assertEqual(device.faults, [], "requests the device refused"))
        drive = Drive(device, readers, env)
        self.addCleanup(drive.close)
        return drive

    def test_plain_serial_reader_delivers_exits_up_to_the_end_text(self):
        dev = devsim.SerialDevice()
        drive = self.start(dev, [{"TYPE": 6, "PC": "\\r"}])
        dev.present("12345")
        self.assertTrue(drive.wait_badge((0, "<12345")), drive.log())
        dev.present("777", end=b"\rX")  # the first end character is all PC0 asks for
        self.assertTrue(drive.wait_badge((0, "<777")), drive.log())

    def test_plain_serial_reader_with_a_two_character_end(self):
        dev = devsim.SerialDevice()
        drive = self.start(dev, [{"TYPE": 6, "PC": "\\013\\010", "VERSO": 1}])
        dev.present("4242", end=b"\r\x01")
        self.assertTrue(devsim.wait_until(lambda: "Endframe 01 (1) errato" in drive.log()),
                        drive.log())
        dev.present("4243", end=b"\r\n")
        self.assertTrue(drive.wait_badge((0, ">4243")), drive.log())
        self.assertNotIn((0, "<4242"), drive.badges)

    def test_single_head_reads_badges_and_acknowledges_them(self):
        dev = devsim.HeadDevice(hardware=(0, 1), software=(0, 12))
        drive = self.start(dev, [{"TYPE": 0}])
        self.assertTrue(devsim.wait_until(lambda: "A" in dev.commands), drive.log())
        self.assertTrue(devsim.wait_until(
            lambda: "Errore firmware H 1 S 12 invece di H 1 S 13" in drive.log()), drive.log())
        dev.present(">0012345")
        self.assertTrue(drive.wait_badge((0, ">0012345")), drive.log())
        self.assertTrue(devsim.wait_until(lambda: dev.commands[-3:] == ["Y", "X", "A"]),
                        dev.commands)
        dev.present(">0099", good=False)
        self.assertTrue(devsim.wait_until(lambda: "Chksum errata" in drive.log()), drive.log())
        dev.present(">" + "1" * 200)  # longer than a badge: acknowledged and refused
        self.assertTrue(devsim.wait_until(lambda: "Badge of 201 characters refused"
                                          in drive.log()), drive.log())
        self.assertEqual(drive.badges, [(0, ">0012345")])

    def test_double_head_sorts_frames_to_its_two_readers(self):
        dev = devsim.HeadDevice(hardware=(2, 0), software=(0, 4))
        drive = self.start(dev, [{"TYPE": 1, "CODE": 0}, {"TYPE": 1, "CODE": 1}])
        self.assertTrue(devsim.wait_until(lambda: "W" in dev.commands), drive.log())
        # Both readers have finished their start-up with the head: a frame shown earlier may
        # be taken for an answer of that start-up.
        self.assertTrue(devsim.wait_until(lambda: "Reader # 0 Online" in drive.log() and
                                          "Reader # 1 Online" in drive.log(), 30), drive.log())
        self.assertEqual(dev.commands.count("?"), 1)  # one head for the two readers
        dev.present("1>555")
        self.assertTrue(drive.wait_badge((1, ">555")), drive.log())
        dev.present(">444")
        self.assertTrue(drive.wait_badge((0, ">444")), drive.log())
        dev.present("<333")
        self.assertTrue(drive.wait_badge((1, "<333")), drive.log())
        self.assertIn("Recvd '1>555'", drive.log())

    def test_double_head_with_old_firmware_runs_without_checksums(self):
        dev = devsim.HeadDevice(hardware=(1, 0), software=(0, 9))
        drive = self.start(dev, [{"TYPE": 1, "CODE": 0}])
        self.assertTrue(devsim.wait_until(lambda: "W" in dev.commands), drive.log())
        self.assertTrue(devsim.wait_until(lambda: "Reader # 0 Online" in drive.log(), 30),
                        drive.log())
        self.assertIn("Sw testina da aggiornare", drive.log())
        dev.present("0<888", good=False)
        self.assertTrue(drive.wait_badge((0, "<888")), drive.log())

    def test_proximity_reader_entry_and_exit_frames(self):
        dev = devsim.ProximityDevice()
        drive = self.start(dev, [{"TYPE": 3}])
        dev.present_damaged(0x84, [0x09, 0x09, 0x09, 0x09, 0x09])
        self.assertTrue(devsim.wait_until(lambda: "CRC Errata" in drive.log()), drive.log())
        dev.present(0x84, [0x0A, 0x1B, 0x2C, 0x3D, 0x4E])
        self.assertTrue(drive.wait_badge((0, ">0A1B2C3D4E")), drive.log())
        dev.remove()
        time.sleep(1.1)  # past MINTIME, so the next card is not a repeat of anything
        dev.present(0x44, [0x00, 0x00, 0x00, 0x12, 0x34])
        self.assertTrue(drive.wait_badge((0, "<0000001234")), drive.log())
        time.sleep(0.6)
        dev.remove()
        # The reader repeats the frame while the card stays: the hand-over delivers it once.
        self.assertEqual(drive.badges.count((0, "<0000001234")), 1)
        self.assertNotIn((0, ">0909090909"), drive.badges)
        self.assertIn("ignored", drive.log())

    def test_pr525_station_is_connected_clocked_and_polled(self):
        dev = devsim.Pr525Device(address=b"2")
        drive = self.start(dev, [{"TYPE": 8, "CODE": 2}])
        self.assertTrue(devsim.wait_until(
            lambda: any(r.startswith(b"T") for r in dev.requests)), drive.log())
        clock = next(r for r in dev.requests if r.startswith(b"T"))
        self.assertEqual(len(clock), 1 + 15)  # ddmmYYYYHHMMSS and the weekday
        self.assertTrue(devsim.wait_until(lambda: b"R1" in dev.requests))
        dev.present_damaged(b"99999999999999999999")
        self.assertTrue(devsim.wait_until(lambda: "BCC Error" in drive.log()), drive.log())
        dev.present(b"00000000000000054321", entry=True)
        self.assertTrue(drive.wait_badge((0, ">00000000000000054321")), drive.log())
        self.assertTrue(devsim.wait_until(lambda: dev.acks == 1),
                        "acks %d, received %r\n%s" % (dev.acks, bytes(dev.received[-200:]),
                                                      drive.log()))
        self.assertEqual(drive.badges, [(0, ">00000000000000054321")], drive.log())
        self.assertIn("Reader # 0 Online", drive.log())
        # A copy of an answer that comes late is thrown away before the next request, never
        # read as its answer: the badge is not delivered or acknowledged twice, and later
        # answers stay with their requests.
        dev.send_late_copy()
        dev.present(b"00000000000000054322", entry=False)
        self.assertTrue(drive.wait_badge((0, "<00000000000000054322")), drive.log())
        polls = dev.requests.count(b"R1")
        self.assertTrue(devsim.wait_until(lambda: dev.requests.count(b"R1") >= polls + 3))
        dev.present(b"00000000000000054323", entry=True)
        self.assertTrue(drive.wait_badge((0, ">00000000000000054323")), drive.log())
        self.assertTrue(devsim.wait_until(lambda: dev.acks == 3),
                        "acks %d, faults %r\n%s" % (dev.acks, dev.faults, drive.log()))
        self.assertEqual(drive.badges, [(0, ">00000000000000054321"), (0, "<00000000000000054322"),
                                        (0, ">00000000000000054323")], drive.log())

    def test_smart_card_kind1_reads_its_code_and_keeps_the_punches(self):
        dev = devsim.SmartDevice()
        drive = self.start(dev, [{"TYPE": 2, "CODE": 0, "PA": "0102030405060708"}],
                           env={"READER_DRIVE_PUNCH": "1"})
        self.assertTrue(devsim.wait_until(lambda: "Reader : SIMCOUPLER 1.0" in drive.log()),
                        drive.log())
        # A read answered with another code and a wrong check byte is an unreadable card,
        # never that other code.
        dev.damage_next_read(b"11111")
        dev.insert(1, b"98765")
        self.assertTrue(devsim.wait_until(lambda: "Coupler answer check" in drive.log()),
                        drive.log())
        self.assertTrue(devsim.wait_until(lambda: len(drive.badges) == 1), drive.log())
        self.assertNotIn((0, ">11111"), drive.badges)
        dev.remove()
        polls = dev.polls
        self.assertTrue(devsim.wait_until(lambda: dev.polls >= polls + 2))  # saw it gone
        dev.insert(1, b"98765")
        self.assertTrue(drive.wait_badge((0, ">98765")), drive.log())
        self.assertIn(bytes(range(1, 9)), dev.verify)
        self.assertTrue(devsim.wait_until(lambda: dev.updates == 1), drive.log())
        self.assertEqual(dev.area[16 + 2], 0x11)  # one day in use with one punch
        self.assertTrue(devsim.wait_until(lambda: "Entrata" in drive.file("timbcard.txt")))
        dev.remove()

    def test_smart_card_kind2_verifies_with_the_write_code_from_settings(self):
        dev = devsim.SmartDevice()
        drive = self.start(dev, [{"TYPE": 2, "CODE": 0, "PB": "55667788"}],
                           env={"READER_DRIVE_PUNCH": "1"})
        self.assertTrue(devsim.wait_until(lambda: "Reader : " in drive.log()), drive.log())
        dev.insert(2, b"20240001")
        self.assertTrue(drive.wait_badge((0, ">20240001")), drive.log())
        self.assertTrue(devsim.wait_until(lambda: dev.updates == 1), drive.log())
        self.assertIn(b"55667788", dev.verify)
        self.assertEqual(bytes(dev.area[0:2]), b"hh")
        self.assertIn("Card format", drive.log())
        self.assertNotIn("55667788", drive.log())

    def test_smart_card_reader_without_coupler_goes_offline(self):
        dev = devsim.Device()  # nothing answers
        drive = self.start(dev, [{"TYPE": 2}])
        self.assertTrue(devsim.wait_until(lambda: "Error initializing smart card" in drive.log(),
                                          timeout=30), drive.log())


if __name__ == "__main__":
    unittest.main()
