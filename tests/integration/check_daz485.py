"""A DAZ485 line of simulated devices on a pseudo-terminal of the real term: reader heads are
brought up to date and deliver badges that end as punches, a device in its loader gets its
application, one with an old loader goes through the loader updater, the operator inspects,
sends to and reflashes devices; and images that fail any check never reach a device."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "readers"))
import devsim  # noqa: E402
import dazsim  # noqa: E402
from dazsim import Device, image, to_hex  # noqa: E402
from harness import Terminal  # noqa: E402
import test_monitor as monitor  # noqa: E402

LOG = {"VELT_LOG_LEVEL": "7", "VELT_LOG_FILE": "term.log"}
STORE = "AECHO heads.txt %DAZ485HEAD\nTIMB WRITE\nEND\n"
DEVICE_SCRIPT = (":online\nAECHO daz.txt online %DAZ485ID\n"
                 "DAZ485SEND R A %DAZ485ID 0900 00\nAECHO daz.txt send %DAZ485ID %R %A\nEND\n"
                 ":offline\nAECHO daz.txt offline %DAZ485ID\nEND\n")
LOADER = image(200, fill=9)
OLD_LOADER = image(200, fill=10)
UPDATER = image(160, fill=11)
HEAD_APP = image(300, 5, 1, 2, fill=3)
IO_APP = image(260, 6, 1, 1, fill=5)
# What a device would never take before its image is whole and checked.
PROGRAMMING = {3, 4, 6, 8}


def punch_stored(term, code):
    try:
        with open(term.file("timb.dat"), "rb") as f:
            return code.encode() in f.read()
    except FileNotFoundError:
        return False


class Daz485(unittest.TestCase):
    def start(self, line, files, readers=(), extra=""):
        port = monitor.free_port()
        config = ("[SERIAL]\nCOM2=%s\n[DAZ485]\nENABLE=1\nLINE0=1\n[TELNET]\nPORT=%d\n"
                  "[BADGE]\nLEN=7\n%s[READER]\nNREADER=%d\n"
                  % (line.path, port, extra, len(readers)))
        for n, address in enumerate(readers):
            config += "TYPE%d=7\nPORT%d=%d\n" % (n, n, address)
        texts = {"config.ini": config, "valid.scr": STORE, "notvalid.scr": STORE,
                 "badbadge.scr": STORE, "daz485.scr": DEVICE_SCRIPT}
        term = Terminal(env=LOG, files=texts)
        self.addCleanup(term.close)
        for name, content in files.items():
            with open(term.file(name), "wb") as f:
                f.write(content)
        term.start()
        monitor.wait_listening(port)
        peer = monitor.Peer(port)
        self.addCleanup(peer.close)
        peer.login("system", "pelican")
        peer.read_until(monitor.PROMPT)
        return term, peer

    def wait(self, term, line, done, what, timeout=60):
        if devsim.wait_until(done, timeout):
            return
        self.fail("%s\nfaults: %s\n%s" % (what, line.faults, term.read("term.log")[-6000:]))

    def test_heads_updates_badges_and_operator_commands(self):
        devices = [
            Device(3, 5, 1, 2, serial=0x3003, app=HEAD_APP, loader=LOADER),
            Device(4, 5, 1, 2, serial=0x3004, app=image(300, 5, 1, 2, fill=4), loader=LOADER),
            Device(5, 5, 1, 2, serial=0x3005, protocol=dazsim.LOADER, loader=LOADER),
            Device(6, 6, 1, 1, serial=0x3006, app=IO_APP, loader=LOADER),
            Device(7, 7, 1, 1, serial=0x3007, app=image(300, 7, 1, 1), loader=LOADER),
            Device(8, 6, 1, 1, serial=0x3008, app=IO_APP, loader=OLD_LOADER),
        ]
        line = dazsim.Line(devices)
        self.addCleanup(line.close)
        d = {dev.number: dev for dev in devices}
        files = {"x000load.hex": to_hex(LOADER, 0x100), "x000xldr.hex": to_hex(UPDATER, 0xC00),
                 "x050102.hex": to_hex(HEAD_APP, 0xC00), "x060101.hex": to_hex(IO_APP, 0xC00)}
        # Output 5, which start-up switches on, goes to bit 3 of the module at 06; the
        # default routes to the absent modules 10 and 11 are taken away.
        routes = "".join("IN%X=0000\nOUT%X=0000\n" % (i, i) for i in range(16) if i != 5)
        term, peer = self.start(line, files, readers=(3, 4, 5),
                                extra="[IOROUTER]\nENABLE=1\n%sOUT5=0603\n" % routes)
        for address in ("06", "07", "08"):
            peer.command("daz485 add " + address)

        def online(n):
            return "online %02X" % n in term.read("daz.txt")
        self.wait(term, line, lambda: all(online(n) for n in (3, 4, 5, 6, 8)), "devices online")
        # The current head was left alone; the old application and the empty loader got the
        # terminal's image, counted in the device's download counter.
        # (A download that a loaded machine let fail part-way is simply done again, so the
        # counters are at least what one pass of each download gives.)
        self.assertEqual(d[3].config32(22), 0)
        self.assertFalse(PROGRAMMING & set(d[3].commands))
        for n in (4, 5):
            self.assertEqual(bytes(d[n].program[0xC00:0xC00 + len(HEAD_APP)]), HEAD_APP)
            self.assertGreaterEqual(d[n].config32(22), 1)
            self.assertNotEqual(d[n].config32(26), 0)
        # The old loader: updater into the application area, then the loader, then the
        # application again.
        self.assertEqual(bytes(d[8].program[0x100:0x100 + len(LOADER)]), LOADER)
        self.assertEqual(bytes(d[8].program[0xC00:0xC00 + len(IO_APP)]), IO_APP)
        self.assertGreaterEqual(d[8].config32(22), 2)
        self.assertGreaterEqual(d[8].config32(30), 1)
        log = term.read("term.log")
        self.assertIn("ID08 upgrade loader", log)
        self.assertIn("ID08 in xloader, send loader", log)
        # No file for the serial adapter's model: never operational, nothing flashed.
        self.wait(term, line, lambda: "Software x070101.hex not valid error -1"
                  in term.read("term.log"), "missing application")
        self.assertFalse(PROGRAMMING & set(d[7].commands))
        self.assertFalse(online(7))
        for n in (3, 4, 5, 6, 8):
            self.assertGreaterEqual(d[n].accepted, 1)

        # The device scripts' request, and the routed output in the module's poll.
        self.assertIn("send 03 0 0969", term.read("daz.txt"))
        self.wait(term, line, lambda: d[6].polled == b"P\x04", "routed output")

        d[3].badges.append(b"1>0012345")
        d[4].badges.append(b">0054321")
        self.wait(term, line, lambda: punch_stored(term, "0012345") and
                  punch_stored(term, "0054321"), "punches of the heads' badges")
        self.assertEqual(sorted(term.read("heads.txt").split()), ["0", "2"])

        dump = peer.command("daz485 dump", 30).decode(errors="replace")
        self.assertRegex(dump, r"Line # 0 T +\d+ R +\d+ E +\d+\r\n")
        self.assertRegex(dump, r"\r\n ID03 05\.01\.02 S/N 00003003\(2\) T +\d+ R +\d+ E +\d+ D +\d+")
        self.assertRegex(dump, r"\r\n ID06 06\.01\.01 S/N 00003006\(2\)")
        self.assertRegex(dump, r"\r\n-ID08 06\.01\.01 S/N 00003008\(2\)")
        self.assertRegex(dump, r"\r\nAID07 07\.01\.01")
        answer = peer.command("daz485 send 03 090000", 30).decode(errors="replace")
        self.assertIn("DAZ485 send (3) 09 00 00  = 09 69 \r\n", answer)
        peer.command("daz485 add 1e")
        self.assertIn(" Error 3\r\n", peer.command("daz485 send 1e 00").decode(errors="replace"))
        status = peer.command("daz485 status 03", 30).decode(errors="replace")
        self.assertIn("SIGN0     : 69 require 69", status)
        self.assertIn("APP       : 0C00-0D2B CRC %04X DOWNLOAD        0 LAST" %
                      int.from_bytes(HEAD_APP[300:302], "big"), status)

        downloads = d[6].config32(22)
        peer.command("daz485 reflash 06", 30)
        self.wait(term, line, lambda: term.read("daz.txt").count("online 06") == 2,
                  "reflashed device back")
        self.assertIn("offline 06", term.read("daz.txt"))
        self.assertGreaterEqual(d[6].config32(22), downloads + 1)
        self.assertEqual(bytes(d[6].program[0xC00:0xC00 + len(IO_APP)]), IO_APP)

        peer.close()
        term.stop_ok()
        self.assertEqual(line.faults, [])

    def test_images_that_fail_a_check_are_never_flashed(self):
        def model(family, type_=1, version=1):
            return image(300, family, type_, version, fill=6)

        bad_sum = bytearray(to_hex(model(0x0A), 0xC00))
        bad_sum[9:11] = b"00" if bad_sum[9:11] != b"00" else b"11"
        changed = bytearray(model(0x0D))
        changed[200] ^= 0x40
        short = bytearray(model(0x0C))
        short[129] -= 1
        cases = {  # device number (and family): file content, check result
            0x0A: (bytes(bad_sum), -1),
            0x0B: (to_hex(model(0x0B), 0xC10), -2),
            0x0C: (to_hex(bytes(short), 0xC00), -3),
            0x0D: (to_hex(bytes(changed), 0xC00), -4),
            0x0E: (to_hex(model(0x0F), 0xC00), -5),
            0x0F: (to_hex(model(0x0F, type_=2), 0xC00), -6),
            0x10: (to_hex(model(0x10, version=2), 0xC00), -7),
        }
        devices = [Device(n, n, 1, 1, serial=0x100 + n, protocol=dazsim.LOADER, loader=LOADER)
                   for n in cases]
        # An old loader whose updater image is damaged: the loader is never touched.
        broken_updater = bytearray(UPDATER)
        broken_updater[50] ^= 1
        devices.append(Device(0x11, 6, 1, 1, serial=0x111, app=IO_APP, loader=OLD_LOADER))
        line = dazsim.Line(devices)
        self.addCleanup(line.close)
        files = {"x%02x0101.hex" % n: content for n, (content, _) in cases.items()}
        files.update({"x000load.hex": to_hex(LOADER, 0x100),
                      "x000xldr.hex": to_hex(bytes(broken_updater), 0xC00),
                      "x060101.hex": to_hex(IO_APP, 0xC00)})
        term, peer = self.start(line, files)
        for dev in devices:
            peer.command("daz485 add %02x" % dev.number)
        expected = ["Software x%02x0101.hex not valid error %d" % (n, result)
                    for n, (_, result) in cases.items()] + ["ID11 Error download -4"]
        self.wait(term, line, lambda: all(e in term.read("term.log") for e in expected),
                  "every refusal")
        for dev in devices:
            self.assertFalse(PROGRAMMING & set(dev.commands), "device %02X" % dev.number)
        self.assertEqual(bytes(devices[-1].program[0x100:0x100 + len(OLD_LOADER)]), OLD_LOADER)
        peer.close()
        term.stop_ok()
        self.assertEqual(line.faults, [])


if __name__ == "__main__":
    unittest.main()
