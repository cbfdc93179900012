import calendar
import re
import time
import unittest

from harness import Terminal

STAMP = re.compile(r"^(\d\d)/(\d\d)/(\d{4}) (\d\d):(\d\d):(\d\d) ")


def stamp_seconds(line):
    """The log line's local time read back as seconds counted like UTC."""
    d, m, y, hh, mm, ss = map(int, STAMP.match(line).groups())
    return calendar.timegm((y, m, d, hh, mm, ss))


class TerminalClock(unittest.TestCase):
    def first_line_offset(self, files):
        term = Terminal(env={"VELT_LOG_LEVEL": "6", "VELT_LOG_FILE": "term.log"}, files=files)
        self.addCleanup(term.close)
        before = time.time()
        term.start()
        self.assertTrue(term.wait_for("term.log", "Started"), term.read("term.log"))
        after = time.time()
        term.stop()
        line = term.read("term.log").splitlines()[0]
        return stamp_seconds(line) - before, stamp_seconds(line) - after

    def test_log_lines_carry_the_zones_local_time(self):
        # At start the zone is "ECT-1ECD" without daylight rules: one hour ahead of UTC.
        lo, hi = self.first_line_offset({})
        self.assertTrue(3600 - 2 <= lo + 1 and hi <= 3600 + 1, (lo, hi))

    def test_the_clock_offset_kept_in_the_terminal_directory_applies_at_start(self):
        lo, hi = self.first_line_offset({"clockofs.dat": "864000\n"})
        self.assertTrue(864000 + 3600 - 2 <= lo + 1 and hi <= 864000 + 3600 + 1, (lo, hi))


if __name__ == "__main__":
    unittest.main()
