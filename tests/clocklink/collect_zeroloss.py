"""Zero-loss collection: the library's two-step take and confirm, the Python module's
collect_to_sqlite and its example, clocktool collect stopped at every step of a punch and run
again, and clocktool collecting three real terminals at once while one of them is killed and
started again.

Needs CLOCKLINK_LIBRARY and CLOCKTOOL; VELT_TERM and TIMB_FILL for the real terminals.
CLOCKLINK_ANSWER_MS shortens the library's answer wait.
"""
import ctypes
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
sys.path.insert(0, HERE)
sys.path.insert(0, TOOLS)
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import clocklink  # noqa: E402
from faketerm import FakeProcess, normal_punch  # noqa: E402

TOOL = os.environ.get("CLOCKTOOL")
UNLOADABLE = os.environ.get("CLOCKLINK_UNLOADABLE", "")
# The fake waits three times this for a punch's verdict, and any frame ends the wait: a long
# wait costs nothing and keeps a slow commit on a loaded machine from turning into a resend.
VERDICT_WAIT = 5.0


def punch_text(body):
    return "T20" + body[:10].decode() + "00" + body[10:].decode()


def rows(path):
    """{(terminal, punch): repeats} of a collection database."""
    with sqlite3.connect(path) as db:
        return {(t, p): r for t, p, r in db.execute("SELECT terminal, punch, repeats FROM punches")}


def texts_of(path, terminal):
    with sqlite3.connect(path) as db:
        return [p for (p,) in db.execute("SELECT punch FROM punches WHERE terminal = ? "
                                         "ORDER BY id", (terminal,))]


@unittest.skipIf(UNLOADABLE, UNLOADABLE)
class TwoStep(unittest.TestCase):
    def serve(self, count):
        term = FakeProcess(punches=[normal_punch(i) for i in range(count)],
                           host_wait=VERDICT_WAIT)
        self.addCleanup(term.stop)
        link = clocklink.Terminal("127.0.0.1", term.port, 1)
        self.addCleanup(link.close)
        return term, link

    def test_take_confirm_and_refusals(self):
        term, link = self.serve(3)
        lib = clocklink.library()
        self.assertEqual(lib.TermConfirmTimb(link.handle), -13)  # nothing taken yet
        self.assertEqual(lib.TermConfirmTimb(100), -3)
        first = link.take()
        self.assertEqual(first, punch_text(normal_punch(0)[1]))
        # Taken again before a confirmation: refused ("8") first, so the same punch comes.
        self.assertEqual(link.take(), first)
        # (The fake answers questions only between exchanges: none is asked while it waits.)
        link.confirm()
        self.assertEqual(lib.TermConfirmTimb(link.handle), -13)  # confirmed once only
        self.assertEqual(link.take(), punch_text(normal_punch(1)[1]))
        link.confirm()
        commands = [c for c, _ in term.received]
        self.assertEqual(commands[:6], [b"9", b"8", b"9", b"4", b"9", b"4"])
        self.assertEqual(term.confirmed, 2)

    def test_host_stopping_before_the_confirmation_loses_nothing(self):
        term, link = self.serve(2)
        taken = link.take()
        link.close()  # the host goes away holding the punch
        again = clocklink.Terminal("127.0.0.1", term.port, 1)
        self.addCleanup(again.close)
        self.assertEqual(again.take(), taken)
        again.confirm()
        self.assertEqual(again.take(), punch_text(normal_punch(1)[1]))
        again.confirm()
        self.assertIsNone(again.take())
        self.assertEqual(term.confirmed, 2)

    def test_collect_to_sqlite_counts_a_punch_sent_again(self):
        term, link = self.serve(5)
        path = os.path.join(tempfile.mkdtemp(), "punches.db")
        # A punch stored before a crash of the host comes again and is only counted.
        db = clocklink.open_database(path)
        self.assertTrue(clocklink.store_punch(db, link.name, link.take()))
        db.close()
        self.assertEqual(clocklink.collect_to_sqlite(link, path), (4, 1))
        want = {(link.name, punch_text(normal_punch(i)[1])): 0 for i in range(5)}
        want[(link.name, punch_text(normal_punch(0)[1]))] = 1
        self.assertEqual(rows(path), want)
        self.assertEqual(term.confirmed, 5)

    def test_example_collects_into_a_database(self):
        term = FakeProcess(punches=[normal_punch(i) for i in range(4)], host_wait=VERDICT_WAIT)
        self.addCleanup(term.stop)
        path = os.path.join(tempfile.mkdtemp(), "punches.db")
        done = subprocess.run([sys.executable, os.path.join(TOOLS, "clocklink_collect.py"), path,
                               "127.0.0.1:%d:1" % term.port], capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("4 new, 0 repeated", done.stdout)
        self.assertEqual(len(rows(path)), 4)


@unittest.skipIf(UNLOADABLE, UNLOADABLE)
@unittest.skipUnless(TOOL, "CLOCKTOOL names no tool")
class ToolCrash(unittest.TestCase):
    COUNT = 6

    def run_tool(self, port, db, crash=None):
        env = dict(os.environ)
        env.pop("CLOCKTOOL_CRASH", None)
        if crash:
            env["CLOCKTOOL_CRASH"] = crash
        # The strict mode: each punch committed before it is confirmed.
        return subprocess.run([TOOL, "--port", str(port), "collect", "--format", "sqlite",
                               "--output", db, "--retry-wait", "100", "--sync-every", "1"],
                              env=env, capture_output=True, text=True, timeout=120)

    def test_stopped_at_every_step_and_run_again(self):
        # Repeats: only a punch committed and not confirmed comes again and is recognised.
        for step, repeats in [("before-insert", 0), ("after-insert", 0), ("after-commit", 1),
                              ("after-confirm", 0)]:
            for nth in (1, 4):
                with self.subTest(step=step, nth=nth):
                    term = FakeProcess(punches=[normal_punch(i) for i in range(self.COUNT)],
                                       host_wait=VERDICT_WAIT)
                    self.addCleanup(term.stop)
                    db = os.path.join(tempfile.mkdtemp(), "punches.db")
                    first = self.run_tool(term.port, db, "%s:%d" % (step, nth))
                    self.assertEqual(first.returncode, 86, first.stderr)
                    second = self.run_tool(term.port, db)
                    self.assertEqual(second.returncode, 0, second.stderr)
                    name = "127.0.0.1:%d/1" % term.port
                    have = rows(db)
                    self.assertEqual(sorted(p for _, p in have),
                                     sorted(punch_text(normal_punch(i)[1])
                                            for i in range(self.COUNT)), first.stderr)
                    self.assertEqual(sum(have.values()), repeats, second.stderr)
                    self.assertIn("%d repeated" % repeats, second.stderr)
                    self.assertEqual(len(texts_of(db, name)), self.COUNT)
                    self.assertEqual(term.confirmed, self.COUNT)
                    term.stop()


def expected_punch(i):
    import datetime
    when = datetime.datetime(2026, 1, 1) + datetime.timedelta(minutes=i)
    return "T%s00%07d1%s" % (when.strftime("%Y%m%d%H%M"), i, "0" if i % 2 else "1")


NEEDED = ("VELT_TERM", "TIMB_FILL", "CLOCKTOOL")


@unittest.skipUnless(all(os.environ.get(n) for n in NEEDED), "needs " + ", ".join(NEEDED))
class ThreeRealTerminals(unittest.TestCase):
    def start_term(self, punches):
        from harness import Terminal
        from test_realterm import answers_protocol, free_udp_port
        port = free_udp_port()
        config = ("[PROTBYTE]\nPORT=%d\nDELAYNOTIMB=20\n[TIMB]\nSIZE=%d\n[BADGE]\nLEN=5\n"
                  "[READER]\nNREADER=0\n[LOG]\nFILE=term.log\nLEVEL=4\n" % (port, punches + 100))
        term = Terminal(files={"config.ini": config})
        self.addCleanup(term.close)
        subprocess.run([os.environ["TIMB_FILL"], term.path, str(punches), str(punches + 100)],
                       check=True, timeout=300)
        term.start()
        self.assertTrue(answers_protocol(port), "term does not answer on %d:\n%s" %
                        (port, term.read("term.log")))
        return term, port

    def test_three_at_once_one_killed_and_started_again(self):
        counts = [150, 150, 3000]
        terms = [self.start_term(n) for n in counts]
        db = os.path.join(tempfile.mkdtemp(), "punches.db")
        args = [TOOL, "collect", "--format", "sqlite", "--output", db, "--retries", "600",
                "--retry-wait", "100"]
        for _, port in terms:
            args += ["--terminal", "127.0.0.1:%d:1" % port]
        tool = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(tool.kill)
        victim, victim_port = terms[2]
        victim_name = "127.0.0.1:%d/1" % victim_port
        deadline = time.monotonic() + 120
        seen = 0
        while time.monotonic() < deadline and tool.poll() is None:
            try:
                seen = len(texts_of(db, victim_name))
            except sqlite3.Error:
                seen = 0
            if seen >= 100:
                break
            time.sleep(0.02)
        self.assertTrue(100 <= seen < counts[2], "collection not caught halfway: %d rows" % seen)
        victim.proc.send_signal(signal.SIGKILL)
        victim.proc.wait()
        victim.start()
        try:
            out, err = tool.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            tool.kill()
            out, err = tool.communicate()
            self.fail("the tool did not end:\n" + err[-3000:])
        self.assertEqual(tool.returncode, 0, err[-3000:])
        for (_, port), count in zip(terms, counts):
            name = "127.0.0.1:%d/1" % port
            self.assertEqual(texts_of(db, name), [expected_punch(i) for i in range(1, count + 1)],
                             err[-3000:])
        self.assertIn("summary: 3 terminals, %d punches collected" % sum(counts), err)
        for _, port in terms:
            self.assertIn("127.0.0.1:%d/1: collected" % port, err)


if __name__ == "__main__":
    unittest.main()
