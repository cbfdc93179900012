"""Compares the zone conversions with the C library's, which reads the same rules from TZ:
"ECT-1ECD" with "00350200"/"01050300" is TZ=ECT-1ECD,M3.5.0/2,M10.5.0/3 exactly.

Run as: python3 test_timezone.py PATH-TO-vireo_probe
"""
import calendar
import os
import random
import subprocess
import sys
import time
import unittest

PROBE = None

# zone text, start rule, end rule, the same zone for the C library
ZONES = [
    ("ECT-1ECD", "00350200", "01050300", "ECT-1ECD,M3.5.0/2,M10.5.0/3"),
    ("EST5EDT", "00320200", "01110200", "EST5EDT,M3.2.0/2,M11.1.0/2"),
    ("AES-10AED", "01010200", "00410300", "AES-10AED,M10.1.0/2,M4.1.0/3"),  # southern
    ("XYZ3ABC", "60440130", "30930045", "XYZ3ABC,M4.4.6/1:30,M9.3.3/0:45"),
    # rules out of their ranges: no daylight saving at all
    ("ECT-1ECD", "07350200", "01050300", "ECT-1"),
    ("ECT-1ECD", "00350200", "01350300", "ECT-1"),
    ("ECT-1ECD", "00360200", "01050300", "ECT-1"),
    ("ECT-1ECD", "00000000", "01050300", "ECT-1"),
]


def glibc_local(tz, seconds):
    os.environ["TZ"] = tz
    time.tzset()
    out = []
    for t in seconds:
        tm = time.localtime(t)
        out.append("%s %d %d" % (time.strftime("%Y-%m-%d %H:%M:%S", tm), (tm.tm_wday + 1) % 7,
                                 tm.tm_yday - 1))
    return out


def glibc_rule_edges(tz, years):
    """UTC seconds where the offset changes, found by bisection on the C library."""
    os.environ["TZ"] = tz
    time.tzset()
    edges = []
    for year in years:
        t = calendar.timegm((year, 1, 1, 0, 0, 0))
        end = calendar.timegm((year + 1, 1, 1, 0, 0, 0))
        step = 6 * 3600
        while t < end:
            a, b = time.localtime(t).tm_isdst, time.localtime(t + step).tm_isdst
            if a != b:
                lo, hi = t, t + step
                while hi - lo > 1:
                    mid = (lo + hi) // 2
                    if time.localtime(mid).tm_isdst == a:
                        lo = mid
                    else:
                        hi = mid
                edges.append(hi)
            t += step
    return edges


def probe(mode, zone, lines):
    r = subprocess.run([PROBE, mode, *zone[:3]], input="\n".join(lines) + "\n",
                       capture_output=True, text=True, check=True)
    return r.stdout.splitlines()


class TimeZones(unittest.TestCase):
    def times_for(self, zone):
        rng = random.Random(zone[3])
        years = [1971, 2000, 2006, 2024, 2037, 2038, 2050, 2100]
        seconds = []
        for edge in glibc_rule_edges(zone[3], years):
            seconds += [edge + d for d in (-3601, -3600, -1, 0, 1, 3599, 3600)]
        seconds += [rng.randrange(0, 4102444800) for _ in range(3000)]
        return seconds

    def test_to_local_matches_the_c_library(self):
        for zone in ZONES:
            with self.subTest(zone=zone):
                seconds = self.times_for(zone)
                mine = probe("tolocal", zone, [str(t) for t in seconds])
                theirs = glibc_local(zone[3], seconds)
                bad = [(t, a, b) for t, a, b in zip(seconds, mine, theirs) if a != b]
                self.assertEqual(len(mine), len(seconds))
                self.assertEqual(bad[:5], [])

    def test_both_2006_boundaries(self):
        zone = ZONES[0]
        edges = [e for e in glibc_rule_edges(zone[3], [2006])]
        self.assertEqual(edges, [calendar.timegm((2006, 3, 26, 1, 0, 0)),
                                 calendar.timegm((2006, 10, 29, 1, 0, 0))])
        seconds = [e + d for e in edges for d in range(-5, 5)]
        self.assertEqual(probe("tolocal", zone, [str(t) for t in seconds]),
                         glibc_local(zone[3], seconds))

    def test_from_local_matches_mktime_where_the_wall_time_is_unique(self):
        for zone in ZONES:
            with self.subTest(zone=zone):
                os.environ["TZ"] = zone[3]
                time.tzset()
                rng = random.Random(zone[0] + zone[1])
                seconds = self.times_for(zone)[:800] + [rng.randrange(0, 4102444800)
                                                         for _ in range(500)]
                lines, expected = [], []
                for t in seconds:
                    wall = time.localtime(t)[:6]
                    # the hour that happens twice has two answers: skip it
                    if time.localtime(t - 3600)[:6] == wall or \
                            time.localtime(t + 3600)[:6] == wall or \
                            time.localtime(t - 3600)[3] == wall[3] and \
                            time.localtime(t - 3600)[2] == wall[2] and \
                            time.localtime(t - 3600).tm_isdst != time.localtime(t).tm_isdst:
                        continue
                    lines.append("%d %d %d %d %d %d" % wall)
                    expected.append(str(int(time.mktime(time.localtime(t)))))
                self.assertEqual(probe("fromlocal", zone, lines), expected)


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main()
