"""The terminal thread in the real term: the demo's idle screen with its clock, badges handed to
a reader by BADGE EMUL ending as punches in timb.dat, and a stop while a badge is pending."""
import os
import signal
import struct
import time
import unittest
import zlib

from harness import Terminal

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "demo")
SCRIPTS = ("termmain.scr", "termupd.scr", "valid.scr", "notvalid.scr", "badbadge.scr")
LOG = {"VELT_LOG_LEVEL": "6", "VELT_LOG_FILE": "term.log", "VELT_SCREENSHOT": "shot.png"}
READY = "CThreadTerm Ready"
RECORD = 96


def demo_files(**extra):
    files = {}
    for name in SCRIPTS:
        with open(os.path.join(DEMO, name)) as f:
            files[name] = f.read()
    files.update(extra)
    return files


def ink_rows(path):
    """Indexes of the rows of an 8-bit palette PNG holding a pixel of colour 0 (black)."""
    with open(path, "rb") as f:
        data = f.read()
    pos, chunks = 8, {}
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunks[kind] = chunks.get(kind, b"") + data[pos + 8:pos + 8 + length]
        pos += 12 + length
    width, height = struct.unpack(">II", chunks[b"IHDR"][:8])
    raw = zlib.decompress(chunks[b"IDAT"])
    rows = []
    for y in range(height):
        line = raw[y * (width + 1) + 1:(y + 1) * (width + 1)]
        if 0 in line[1:width - 1]:  # the frame's side lines left out
            rows.append(y)
    return rows


def punches(term):
    """(mode, direction, code, info) of every written punch in the ring, in file order."""
    try:
        with open(term.file("timb.dat"), "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    out = []
    for i in range(0, len(data) - RECORD + 1, RECORD):
        r = data[i:i + RECORD]
        if r[4:18].isdigit():  # a written punch has its date and time
            out.append((chr(r[18]), chr(r[19]), r[21:62].decode(errors="replace").strip(),
                        r[62:94].split(b"\0")[0].decode(errors="replace")))
    return out


class TermMain(unittest.TestCase):
    def start(self, files, env=LOG):
        term = Terminal(env=env, files=files)
        self.addCleanup(term.close)
        term.start()
        self.assertTrue(term.wait_for("term.log", READY, timeout=60), term.read("term.log"))
        return term

    def stop(self, term):
        code, _, err = term.stop(signal.SIGTERM)
        self.assertEqual(code, 0, err)
        log = term.read("term.log")
        self.assertIn("CThreadTerm - Terminated", log)
        self.assertIn("CDize: Exit", log)
        return log

    def wait_punches(self, term, n, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and len(punches(term)) < n:
            time.sleep(0.1)
        return punches(term)

    def test_idle_screen_shows_the_demo_screen_with_a_running_clock(self):
        term = self.start(demo_files())
        shot = term.file("shot.png")
        # The clock's two lines (rows 90 to 181) change once a second.
        seen = set()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and len(seen) < 2:
            try:
                with open(shot, "rb") as f:
                    data = f.read()
                rows = ink_rows(shot)
            except (OSError, struct.error, zlib.error, KeyError):
                continue
            if any(90 <= y < 182 for y in rows):
                seen.add(data)
            time.sleep(0.2)
        self.assertEqual(len(seen), 2, "the clock did not change on the screen")
        rows = ink_rows(shot)
        self.assertTrue(any(y < 28 for y in rows), "no name line")
        self.assertTrue(any(50 <= y < 78 for y in rows), "no weekday")
        log = self.stop(term)
        self.assertNotIn("Errore fatale", log)

    def test_emulated_badges_end_as_punches_with_their_mode(self):
        autoexec = "BADGE EMUL 0 >12345\nBADGE EMUL 0 <54321\nBADGE EMUL 0 ?975\n"
        config = "[TERM]\nMODE=W\n[TIMB]\nSIZE=64\n[BADGE]\nMINTIME=0\n"
        term = self.start(demo_files(**{"autoexec.scr": autoexec, "config.ini": config,
                                        "timb.scr": ""}))
        got = self.wait_punches(term, 3)
        log = self.stop(term)
        self.assertEqual([(p[0], p[1]) for p in got], [("W", "E"), ("W", "U"), ("E", "X")], log)
        self.assertEqual([p[2] for p in got[:2]], ["12345", "54321"])
        self.assertIn("EmulateBadge Reader 0 >12345", log)

    def test_white_list_badge_is_valid(self):
        autoexec = "BADGE EMUL 0 >12345\n"
        config = "[TERM]\nMODE=\n[TIMB]\nSIZE=64\n"
        term = self.start(demo_files(**{"autoexec.scr": autoexec, "config.ini": config}))
        got = self.wait_punches(term, 1)
        log = self.stop(term)
        self.assertEqual([(p[0], p[1], p[2]) for p in got], [("V", "E", "12345")], log)
        self.assertIn("Accept Entrata 12345", log)

    def test_stop_while_a_badge_is_pending_ends_cleanly(self):
        # The TIMB script keeps the badge pending for a while.
        slow = "LET _N 0\n:LOOP\nLET _N %_N + 1\nIF %_N < 2000000 GOTO LOOP\n"
        term = self.start(demo_files(**{"autoexec.scr": "BADGE EMUL 0 >12345\n",
                                        "timb.scr": slow}))
        self.assertTrue(term.wait_for("term.log", "BadgeWait()"), term.read("term.log"))
        started = time.monotonic()
        self.stop(term)
        self.assertLess(time.monotonic() - started, 120)


if __name__ == "__main__":
    unittest.main()
