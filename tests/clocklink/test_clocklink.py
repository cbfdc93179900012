"""The host library, its Python module and the command-line tool against the fake terminal on
127.0.0.1, with a clean line and with lost, duplicated, late, stray and malformed datagrams.

Needs CLOCKLINK_LIBRARY and CLOCKTOOL; CLOCKLINK_ANSWER_MS shortens the library's answer wait
so that lost datagrams cost little time.
"""
import csv
import ctypes
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import clocklink  # noqa: E402
from faketerm import FakeProcess, FakeTerminal, Faults, normal_punch  # noqa: E402

WAIT = int(os.environ.get("CLOCKLINK_ANSWER_MS", "5000")) / 1000.0
# Loaded only where the build can be loaded into Python (see UNLOADABLE below).
LIB = None if os.environ.get("CLOCKLINK_UNLOADABLE") else clocklink.library()
STAMP = r"^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d "


def punch_text(body):
    """What TermGetTimb hands back for a normal punch of that payload."""
    return "T20" + body[:10].decode() + "00" + body[10:].decode()


def runs(texts):
    """[text, count] for each run of equal texts in a row."""
    out = []
    for text in texts:
        if out and out[-1][0] == text:
            out[-1][1] += 1
        else:
            out.append([text, 1])
    return out


def fake(**kwargs):
    kwargs.setdefault("host_wait", WAIT)
    return FakeProcess(**kwargs)


# A library built with a sanitizer whose runtime cannot be loaded into Python (the thread
# sanitizer's must start with the process) cannot be tested from here: the build says why.
UNLOADABLE = os.environ.get("CLOCKLINK_UNLOADABLE", "")

@unittest.skipIf(UNLOADABLE, UNLOADABLE)
class LinkTest(unittest.TestCase):
    def open(self, term, ident=None):
        link = clocklink.Terminal("127.0.0.1", term.port, term.ident if ident is None else ident)
        self.addCleanup(link.close)
        return link

    def serve(self, **kwargs):
        term = fake(**kwargs)
        self.addCleanup(term.stop)
        return term


class Handles(LinkTest):
    def test_open_refusals_and_version(self):
        self.assertEqual(clocklink.version(), 65538)
        for address, port, ident, code in [
            ("localhost", 4000, 1, -7), ("1.2.3", 4000, 1, -7), ("", 4000, 1, -7),
            ("127.0.0.1", 0, 1, -6), ("127.0.0.1", 70000, 1, -6), ("127.0.0.1", 4000, 100, -11),
        ]:
            with self.subTest(address=address, port=port, ident=ident):
                self.assertEqual(LIB.TermOpen(address.encode(), port, ident), code)

    def test_table_of_100_entries_and_failed_opens_keep_none(self):
        for _ in range(5):
            self.assertEqual(LIB.TermOpen(b"not-an-address", 4000, 1), -7)
        handles = [LIB.TermOpen(b"127.0.0.1", 4000 + i, 1) for i in range(100)]
        try:
            self.assertEqual(handles, list(range(100)))
            self.assertEqual(LIB.TermOpen(b"127.0.0.1", 4000, 1), -2)
            self.assertEqual(LIB.TermClose(42), 0)
            self.assertEqual(LIB.TermClose(42), -4)
            self.assertEqual(LIB.TermOpen(b"127.0.0.1", 4000, 1), 42)
        finally:
            for handle in handles:
                LIB.TermClose(handle)

    def test_bad_handles(self):
        buffer = ctypes.create_string_buffer(512)
        for handle, code in [(100, -3), (-1, -3), (77, -4)]:
            with self.subTest(handle=handle):
                self.assertEqual(LIB.TermClose(handle), code)
                self.assertEqual(LIB.TermStatus(handle), code)
                self.assertEqual(LIB.TermGetTimb(handle, buffer), code)
                self.assertEqual(LIB.TermXdataClear(handle, 1), code)

    def test_nothing_listening_is_a_receive_error(self):
        probe = FakeTerminal()
        port = probe.port
        probe.sock.close()
        link = LIB.TermOpen(b"127.0.0.1", port, 1)
        self.addCleanup(LIB.TermClose, link)
        self.assertEqual(LIB.TermStatus(link), -9)


class Commands(LinkTest):
    def test_every_command_on_a_clean_line(self):
        term = self.serve(config={("PROTBYTE", "DELAYNOTIMB"): "100"})
        link = self.open(term)
        second = self.open(term)
        self.assertNotEqual(link.handle, second.handle)
        self.assertTrue(link.status())
        self.assertTrue(second.status())
        self.assertEqual(link.version(), "VELT2500 Beta 12.01c")
        self.assertEqual(link.send_time("260315123000"), 1)
        self.assertEqual(link.recovery("0603151230"), 1)
        self.assertEqual(link.add_badge("000123450"), 1)
        self.assertEqual(term.badges, {"00012345": "0"})
        self.assertEqual(link.delete_badges(), 1)
        self.assertEqual(term.badges, {})
        self.assertEqual(link.get_config("protbyte", "delaynotimb"), "100")
        self.assertEqual(link.set_config("PROTBYTE", "DELAYNOTIMB", "250"), 1)
        self.assertEqual(link.get_config("PROTBYTE", "DELAYNOTIMB"), "250")
        self.assertEqual(link.xdata_insert(7, "k1", "value one"), 1)
        self.assertEqual(link.xdata_search(7, "k1"), "value one".ljust(128))
        self.assertEqual(link.xdata_delete(7, "k1"), 1)
        self.assertEqual(link.xdata_search(7, "k1"), " " * 128)
        self.assertEqual(link.xdata_insert(7, "k" * 40, "v" * 200), 1)
        self.assertEqual(term.xdata[7], {b"k" * 32: b"v" * 128})
        self.assertEqual(link.xdata_clear(7), 1)
        self.assertEqual(term.xdata[7], {})
        self.assertEqual(link.reload(), 1)
        self.assertEqual(term.reloads, 1)
        self.assertEqual(link.send("D", "5"), ("5", ""))
        self.assertEqual(link.send("R"), ("R", "VELT2500 Beta 12.01c"))
        self.assertEqual(term.times, ["260315123000"])
        self.assertEqual(term.recoveries, ["0603151230"])
        self.assertGreaterEqual(clocklink.elapsed(), 0)

    def test_refusals_end_with_clear_codes(self):
        term = self.serve()
        link = self.open(term)
        # "4" for a missing key: resent at once, 10 times in all.
        with self.assertRaises(clocklink.ClocklinkError) as caught:
            link.get_config("NOPE", "KEY")
        self.assertEqual(caught.exception.code, -10)
        self.assertEqual(term.received.count((b"*", b"RNOPE:KEY")), 10)
        # "6" while a recovery is pending: the same.
        term.busy_recovery = 100
        self.assertEqual(LIB.TermRecovery(link.handle, b"0603151230"), -10)
        # Arguments that cannot travel are refused before anything is sent.
        sent = len(term.received)
        for result in [LIB.TermXdataClear(link.handle, 65536), LIB.TermXdataClear(link.handle, -1),
                       LIB.TermAddList(link.handle, b"12\r34"), LIB.TermAddList(link.handle, b"9" * 600),
                       LIB.TermSendCmd(link.handle, b"", ctypes.create_string_buffer(512), b"")]:
            self.assertEqual(result, -11)
        self.assertEqual(len(term.received), sent)

    def test_wrong_id_gets_no_answer(self):
        term = self.serve(ident=5)
        link = self.open(term, ident=6)
        self.assertEqual(LIB.TermStatus(link.handle), -10)


class Punches(LinkTest):
    def test_every_punch_format_and_confirmation(self):
        punches = [
            normal_punch(0),  # letter 4, 15 March 2006 12:30
            (b"3", b"0603151231" + b"0000042" + b"1" + b"0" + b"info"),
            (b"8", b"0603151232" + b"0000043" + b"0" + b"1"),
            (b"9", b"0603151233" + b"0000044" + b"0" + b"1"),
            (b"A", b"14060315123459" + b"07"),
            (b"T", b"04060315123500" + b"00000045" + b"01"),
            (b"R", b"14060315123501" + b"00000046" + b"00" + b"12"),
        ]
        term = self.serve(punches=punches)
        link = self.open(term)
        got = list(link.punches())
        self.assertEqual(got, [
            "T20060315123000" + "000000100",
            "T20060315123100" + "000004210info",
            "T20060315123200" + "000004301",
            "T20060315123300" + "000004401",
            "CA" + "14060315123459" + "07",
            "CT" + "04060315123500" + "0000004501",
            "CR" + "14060315123501" + "000000460012",
        ])
        self.assertEqual(term.confirmed, len(punches))
        self.assertEqual(term.sent_unconfirmed, 0)
        # Nothing waiting: 0 and an empty text, and no confirmation sent.
        buffer = ctypes.create_string_buffer(b"x" * 10, 512)
        self.assertEqual(LIB.TermGetTimb(link.handle, buffer), 0)
        self.assertEqual(buffer.value, b"")
        self.assertNotEqual(term.received[-1], (b"4", b""))

    def test_short_punch_is_not_confirmed(self):
        term = self.serve(punches=[(b"4", b"06031512"), normal_punch(1)])
        link = self.open(term)
        buffer = ctypes.create_string_buffer(512)
        self.assertEqual(LIB.TermGetTimb(link.handle, buffer), -12)
        self.assertEqual(term.confirmed, 0)

    def test_initialisation_request(self):
        term = self.serve(access_mode=True, punches=[(b"A", b"14060315123459" + b"07")])
        link = self.open(term)
        self.assertIsNone(link.punch())
        self.assertTrue(term.initialised)
        self.assertEqual(link.punch(), "CA1406031512345907")

    def collect(self, punches, faults):
        term = self.serve(punches=punches, faults=faults)
        link = self.open(term)
        got = list(link.punches())
        return term, got, [punch_text(body) for _, body in punches]

    def assert_complete(self, term, got, expected):
        # In order and none lost: the same runs of equal texts, none shorter than it was sent
        # (equal punches in a row are each collected).
        have, want = runs(got), runs(expected)
        self.assertEqual([text for text, _ in have], [text for text, _ in want])
        for (text, got_count), (_, sent_count) in zip(have, want):
            self.assertGreaterEqual(got_count, sent_count, text)
        self.assertEqual(term.confirmed, len(expected))
        # A punch comes twice only when its confirmation did not reach the terminal.
        self.assertLessEqual(len(got) - len(expected), term.sent_unconfirmed)

    def test_collect_on_a_clean_line(self):
        term, got, expected = self.collect([normal_punch(i) for i in range(1500)], Faults())
        self.assertEqual(got, expected)

    def test_identical_punches_in_a_row_are_collected_at_once(self):
        # Same badge, minute and direction two and three times in a row: a repeat is refused
        # once ("8", acknowledged "5"), so that the terminal says which punch it holds, and
        # taken from the next poll; no answer wait is spent on the way (no poll repeated).
        for count in (2, 3):
            with self.subTest(count=count):
                punches = [normal_punch(0)] * count + [normal_punch(1)]
                term, got, expected = self.collect(punches, Faults())
                self.assertEqual(got, expected)
                self.assertEqual(term.confirmed, len(punches))
                repeat = [b"9", b"8", b"9", b"4"]
                self.assertEqual([command for command, _ in term.received],
                                 [b"9", b"4"] + repeat * (count - 1) + [b"9", b"4", b"9"])

    def test_collect_through_loss_duplicates_late_answers_and_strays(self):
        # Late answers are late by 1.2 to 1.7 answer waits, so that they arrive after the
        # attempt they answer has given up. "same" sends every punch twice in a row: a copy
        # of a punch just confirmed must never be confirmed in place of the next one.
        for seed, same, faults in [
            (1, False, dict(drop_in=0.04, drop_out=0.04, duplicate=0.1, stray=0.1)),
            (2, False, dict(drop_in=0.04, late=0.05, duplicate=0.1, stray=0.1)),
            (3, False, dict(drop_in=0.03, drop_out=0.03, duplicate=0.05, stray=0.3)),
            (4, True, dict(late=0.08, duplicate=0.15)),
            (5, True, dict(drop_in=0.04, drop_out=0.04, late=0.05, duplicate=0.1, stray=0.1)),
        ]:
            with self.subTest(seed=seed, same=same, **faults):
                punches = [normal_punch(i // 2 if same else i) for i in range(120)]
                self.assert_complete(*self.collect(punches, Faults(seed=seed, **faults)))

    def test_stale_answers_are_never_taken(self):
        # Every answer arrives twice: the second copy must not answer the next command.
        term = self.serve(config={("S", "A"): "one", ("S", "B"): "two", ("S", "C"): "three"},
                          faults=Faults(duplicate=1.0))
        link = self.open(term)
        for _ in range(3):
            values = []
            for key in "ABC":
                values.append(link.get_config("S", key))
                time.sleep(0.02)  # the copy is queued before the next command goes out
            self.assertEqual(values, ["one", "two", "three"])
        self.assertEqual(link.xdata_search(1, "absent"), " " * 128)

    def test_malformed_and_stray_datagrams(self):  # every other answer follows a stray
        term = self.serve(punches=[normal_punch(i) for i in range(40)],
                          config={("S", "K"): "v"}, faults=Faults(seed=3, stray=0.5))
        link = self.open(term)
        # Each command refuses the other's answer letter, so a resend's second answer is
        # never taken for the next command.
        for _ in range(10):
            self.assertEqual(link.version(), "VELT2500 Beta 12.01c")
            self.assertEqual(link.get_config("S", "K"), "v")
        got = list(link.punches())
        self.assert_complete(term, got, [punch_text(normal_punch(i)[1]) for i in range(40)])


class DebugFile(LinkTest):
    def test_lines_and_masking(self):
        term = self.serve(config={("REMCTRL", "PASSVNC"): "hunter2"})
        path = os.path.join(tempfile.mkdtemp(), "clocklink.log")
        self.addCleanup(os.remove, path)
        clocklink.start_debug(path)
        try:
            link = self.open(term)
            link.set_config("REMCTRL", "PASSVNC", "s3cret-value")
            link.get_config("REMCTRL", "PASSVNC")
            link.send("*TC", "*")
            link.send("*TK41", "*")
            link.add_badge("00001234" + "0" + "SSS" + "9876" + "0" * 92)
            LIB.TermStatus(100)
            LIB.TermClose(100)
            LIB.TermGetTimb(100, ctypes.create_string_buffer(512))
        finally:
            clocklink.stop_debug()
        with open(path) as f:
            text = f.read()
        lines = [line for line in text.splitlines() if line]
        for line in lines:
            self.assertRegex(line, STAMP)
        self.assertEqual(lines[0][20:], "Start debug")
        self.assertEqual(lines[-1][20:], "Stop debug")
        self.assertIn("TermOpen : 127.0.0.1:%d id 1 handle %d" % (term.port, link.handle), text)
        self.assertIn("Send id 1 cmd *WREMCTRL:PASSVNC:************", text)
        self.assertIn("Send id 1 cmd *TK**", text)
        self.assertIn("Send id 1 cmd L000012340SSS****", text)
        self.assertEqual(text.count("Invalid handle 100"), 1)
        for secret in ("s3cret", "hunter2", "9876", "*TK41"):
            self.assertNotIn(secret, text)


class Tool(LinkTest):
    TOOL = os.environ.get("CLOCKTOOL")

    def run_tool(self, term, *words, check=True):
        done = subprocess.run([self.TOOL, "--port", str(term.port), "--id", str(term.ident),
                               *words], capture_output=True, text=True, timeout=120)
        if check:
            self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def test_collect_to_csv_and_jsonl(self):
        punches = [normal_punch(i) for i in range(250)]
        term = self.serve(punches=punches)
        out = os.path.join(tempfile.mkdtemp(), "punches.csv")
        self.addCleanup(os.remove, out)
        done = self.run_tool(term, "collect", "--output", out, "--max", "200")
        self.assertIn("collected 200 punches", done.stderr)
        with open(out, newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(len(rows), 200)
        self.assertEqual(rows[0], {"kind": "punch", "datetime": "2006-03-15T12:30:00",
                                   "data": "000000100", "raw": "T20060315123000000000100"})
        self.assertEqual([r["data"][:7] for r in rows], ["%07d" % (i + 1) for i in range(200)])
        done = self.run_tool(term, "collect", "--format", "jsonl")
        records = [json.loads(line) for line in done.stdout.splitlines()]
        self.assertEqual([r["data"][:7] for r in records],
                         ["%07d" % (i + 1) for i in range(200, 250)])
        self.assertEqual(term.confirmed, 250)

    def test_badges_time_settings_monitor(self):
        term = self.serve(config={("PROTBYTE", "DELAYNOTIMB"): "100"})
        term.badges = {"OLD": "0"}
        path = os.path.join(tempfile.mkdtemp(), "badges.csv")
        self.addCleanup(os.remove, path)
        with open(path, "w") as f:
            f.write("code,version\n12345,1\n\n678,2\n")
        self.assertIn("sent 2 badges", self.run_tool(term, "badges", path, "--purge",
                                                        "--width", "8").stderr)
        self.assertEqual(term.badges, {"00012345": "1", "00000678": "2"})
        self.run_tool(term, "settime", "261231235959")
        self.run_tool(term, "settime")
        self.assertEqual(term.times[0], "261231235959")
        self.assertRegex(term.times[1], r"^\d{12}$")
        self.run_tool(term, "set", "PROTBYTE", "DELAYNOTIMB", "300")
        self.assertEqual(self.run_tool(term, "get", "PROTBYTE", "DELAYNOTIMB").stdout, "300\n")
        done = self.run_tool(term, "monitor", "--wait", "300", "show", "version")
        self.assertEqual(done.stdout, "> show version\nok\n")  # newlines read as text
        self.assertFalse(term.tunnel_open)

    def test_errors_exit_non_zero_with_a_message(self):
        term = self.serve()
        path = os.path.join(tempfile.mkdtemp(), "bad.csv")
        self.addCleanup(os.remove, path)
        with open(path, "w") as f:
            f.write("123456789,1\n")
        cases = [
            (["get", "NOPE", "KEY"], "no answer"),
            (["badges", path, "--width", "8"], "line 1"),
            (["badges", "/nonexistent/list.csv"], "cannot read"),
            (["settime", "12345"], "12 digits"),
            (["collect", "--format", "xml"], "csv, jsonl or sqlite"),
            (["frobnicate"], "unknown command"),
        ]
        for words, message in cases:
            with self.subTest(words=words):
                done = self.run_tool(term, *words, check=False)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr)
        done = subprocess.run([self.TOOL, "--address", "terminal.example", "status"],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 1)
        self.assertIn("dotted IPv4", done.stderr)


if __name__ == "__main__":
    unittest.main()
