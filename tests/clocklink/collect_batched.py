"""clocktool collect in batches against the real term: the tool stopped at points of a batch
as a power loss would stop it (what it had not synced is cut away), then run again; the
terminal's recovery must bring back every punch it had confirmed. Also the terminal's clock
gone back within a batch, a second crash in the minute of the last recovery, and the strict
mode (--sync-every 1) that needs no recovery.

Needs VELT_TERM, TIMB_FILL and CLOCKTOOL.
"""
import csv
import datetime
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
sys.path.insert(0, os.path.join(HERE, "..", "oracle"))
from harness import Terminal  # noqa: E402
from test_realterm import answers_protocol, free_udp_port  # noqa: E402

TOOL = os.environ.get("CLOCKTOOL")
NEEDED = ("VELT_TERM", "TIMB_FILL", "CLOCKTOOL")
BATCH = 50


def expected_punch(i):
    """The text of punch i of timb_fill: minute i after 2026-01-01, code i."""
    when = datetime.datetime(2026, 1, 1) + datetime.timedelta(minutes=i)
    return "T%s00%07d1%s" % (when.strftime("%Y%m%d%H%M"), i, "0" if i % 2 else "1")


def minute_of(i):
    return (datetime.datetime(2026, 1, 1) + datetime.timedelta(minutes=i)).strftime("%y%m%d%H%M")


class BatchedCollection:
    """The cases, for one output format (FORMAT) each."""
    FORMAT = None

    def start_term(self, fills):
        """term on a ring filled by timb_fill calls of (count, first), in that order."""
        port = free_udp_port()
        size = sum(count for count, _ in fills) + 100
        config = ("[PROTBYTE]\nPORT=%d\nDELAYNOTIMB=20\n[TIMB]\nSIZE=%d\n[BADGE]\nLEN=5\n"
                  "[READER]\nNREADER=0\n[LOG]\nFILE=term.log\nLEVEL=5\n" % (port, size))
        term = Terminal(files={"config.ini": config})
        self.addCleanup(term.close)
        for count, first in fills:
            subprocess.run([os.environ["TIMB_FILL"], term.path, str(count), str(size),
                            str(first)], check=True, timeout=300)
        term.start()
        self.assertTrue(answers_protocol(port), "term does not answer on %d" % port)
        return term, port

    def run_tool(self, port, out, crash=None, extra=()):
        env = dict(os.environ)
        env.pop("CLOCKTOOL_CRASH", None)
        if crash:
            env["CLOCKTOOL_CRASH"] = crash
        # Batches end by their count only, whatever the machine's speed.
        return subprocess.run([TOOL, "--port", str(port), "collect", "--format", self.FORMAT,
                               "--output", out, "--sync-every", str(BATCH), "--sync-wait",
                               "60000", "--retries", "50", "--retry-wait", "100", *extra],
                              env=env, capture_output=True, text=True, timeout=300)

    def collected(self, out):
        """Every punch text in the output, in order, repeats included."""
        if self.FORMAT == "sqlite":
            with sqlite3.connect(out) as db:
                return [p for p, r in db.execute("SELECT punch, repeats FROM punches ORDER BY id")
                        for _ in range(r + 1)]
        with open(out, newline="") as f:
            return [row["raw"] for row in csv.DictReader(f)]

    def crash_and_recover(self, fills, crashes, extra=()):
        """Runs the tool stopped at each crash in turn, then to its end; returns the output,
        the runs' error texts and the punches present after the first crash."""
        term, port = self.start_term(fills)
        out = os.path.join(tempfile.mkdtemp(), "punches." + self.FORMAT)
        logs, after_first = [], None
        for crash in crashes:
            run = self.run_tool(port, out, crash, extra)
            logs.append(run.stderr)
            self.assertEqual(run.returncode, 86, "\n".join(logs))
            if after_first is None:
                after_first = set(self.collected(out)) if os.path.exists(out) else set()
        last = self.run_tool(port, out, extra=extra)
        logs.append(last.stderr)
        self.assertEqual(last.returncode, 0, "\n".join(logs) + term.read("term.log")[-3000:])
        return out, logs, after_first

    def assert_complete(self, out, wanted, logs):
        got = self.collected(out)
        self.assertEqual(set(got), set(wanted), "\n".join(logs))
        if self.FORMAT == "sqlite":
            with sqlite3.connect(out) as db:
                rows, repeats = db.execute("SELECT COUNT(*), SUM(repeats) FROM punches").fetchone()
            self.assertEqual(rows, len(wanted))
            # Punches the recovery brought back a second time are counted, not stored again;
            # a run that crashed may have counted some of them already.
            said = int(re.search(r"(\d+) repeated", logs[-1]).group(1))
            self.assertLessEqual(said, repeats)
            if len(logs) == 2:
                self.assertEqual(said, repeats, logs[-1])

    def test_power_loss_at_points_of_a_batch(self):
        count = 3 * BATCH + 30
        wanted = [expected_punch(i) for i in range(1, count + 1)]
        # (crash, punches the output still holds after it, the minute the next run recovers
        # from): all but the first case lose punches the terminal had already let go of.
        points = [("after-confirm:1:power", 0, 1), ("after-confirm:75:power", BATCH, BATCH + 1),
                  ("after-insert:60:power", BATCH, BATCH + 1),
                  ("after-commit:100:power", BATCH, BATCH + 1),
                  ("before-sync:2:power", BATCH, BATCH + 1),
                  ("after-sync:2:power", 2 * BATCH, BATCH + 1)]
        for crash, kept, since in points:
            with self.subTest(crash=crash):
                out, logs, first = self.crash_and_recover([(count, 1)], [crash])
                self.assertEqual(first, set(wanted[:kept]), logs[0])
                self.assertIn("recovery from %s" % minute_of(since), logs[-1])
                self.assert_complete(out, wanted, logs)
                with open(self.state_path(out)) as f:
                    self.assertTrue(f.read().startswith("clean\n"))

    def test_clock_gone_back_within_a_batch(self):
        # 30 punches from minute 1001 on, then 30 older ones from minute 1 on, all in one
        # batch: the recovery must start at the older minute.
        wanted = [expected_punch(i) for i in list(range(1001, 1031)) + list(range(1, 31))]
        out, logs, first = self.crash_and_recover([(30, 1001), (30, 1)],
                                                  ["after-confirm:45:power"])
        self.assertEqual(first, set())
        self.assertIn("recovery from %s" % minute_of(1), logs[-1])
        self.assert_complete(out, wanted, logs)

    def test_second_crash_in_the_minute_of_the_last_recovery(self):
        # The second run starts at the recovered minute; the terminal would ignore that same
        # text again within ten minutes, so the punch of that minute is synced at once and
        # the third run recovers from the next minute.
        count = 2 * BATCH
        wanted = [expected_punch(i) for i in range(1, count + 1)]
        out, logs, _ = self.crash_and_recover(
            [(count, 1)], ["after-confirm:%d:power" % (BATCH + 10), "after-confirm:5:power"])
        self.assertIn("recovery from %s" % minute_of(BATCH + 1), logs[1])
        self.assertIn("recovery from %s" % minute_of(BATCH + 2), logs[2])
        self.assert_complete(out, wanted, logs)

    def test_strict_mode_needs_no_recovery(self):
        count = 40
        wanted = [expected_punch(i) for i in range(1, count + 1)]
        out, logs, first = self.crash_and_recover(
            [(count, 1)], ["after-confirm:7:power"], ("--sync-every", "1"))
        self.assertEqual(first, set(wanted[:7]))
        self.assertNotIn("recovery", logs[-1])
        self.assertEqual(self.collected(out), wanted)
        self.assertEqual([n for n in os.listdir(os.path.dirname(out)) if n.endswith(".state")],
                         [])

    def state_path(self, out):
        names = [n for n in os.listdir(os.path.dirname(out)) if n.endswith(".state")]
        self.assertEqual(len(names), 1, names)
        return os.path.join(os.path.dirname(out), names[0])


SKIP = unittest.skipUnless(all(os.environ.get(n) for n in NEEDED), "needs " + ", ".join(NEEDED))


@SKIP
class Csv(BatchedCollection, unittest.TestCase):
    FORMAT = "csv"


@SKIP
class Sqlite(BatchedCollection, unittest.TestCase):
    FORMAT = "sqlite"


@unittest.skipUnless(TOOL, "CLOCKTOOL names no tool")
class StateFileRefused(unittest.TestCase):
    """A state file the tool did not write stops it before it talks to the terminal."""

    def test_refused_states(self):
        port = free_udp_port()
        for case, make, why in [
                ("a link", lambda p: os.symlink(p + ".elsewhere", p), "a symbolic link"),
                ("a bad minute", lambda p: open(p, "w").write("open 26010\n"),
                 "not a state this tool writes"),
                ("unknown words", lambda p: open(p, "w").write("clean\nlater 1\n"),
                 "not a state this tool writes"),
                ("a directory", os.mkdir, "not a plain readable file")]:
            with self.subTest(case=case):
                out = os.path.join(tempfile.mkdtemp(), "punches.csv")
                state = "%s.127.0.0.1-%d-1.state" % (out, port)
                make(state)
                done = subprocess.run([TOOL, "--port", str(port), "collect", "--output", out,
                                       "--retries", "0"], capture_output=True, text=True,
                                      timeout=60)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn("cannot use the state file %s: %s" % (state, why), done.stderr)
                self.assertFalse(os.path.exists(state + ".elsewhere"))


if __name__ == "__main__":
    unittest.main()
