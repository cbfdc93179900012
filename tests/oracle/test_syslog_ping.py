"""Real peers for the log and the ICMP echo: a UDP receiver on 127.0.0.1 takes the syslog
datagrams; ping is tried against 127.0.0.1 as the machine allows, and without the right to
open an ICMP socket it must fail cleanly and say why once.

Run as: python3 test_syslog_ping.py PATH-TO-vireo_probe
"""
import shutil
import socket
import subprocess
import sys
import unittest

PROBE = None


class Syslog(unittest.TestCase):
    def receive(self, *args):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rx:
            rx.bind(("127.0.0.1", 0))
            rx.settimeout(5)
            port = rx.getsockname()[1]
            r = subprocess.run([PROBE, "syslog", "127.0.0.1", str(port), *args],
                               capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            got = []
            rx.settimeout(0.5)
            try:
                while True:
                    got.append(rx.recvfrom(2048))
            except socket.timeout:
                pass
            return got

    def test_exact_datagrams(self):
        got = self.receive("local1", "VELT2500 Beta 12.01c", "5:hello", "3:err %d", "9:deep",
                           "-1:neg", "0:zero")
        self.assertEqual([d for d, _ in got], [
            b"<141>VELT2500 Beta 12.01c :hello",
            b"<139>VELT2500 Beta 12.01c :err %d",
            b"<143>VELT2500 Beta 12.01c :deep",
            b"<143>VELT2500 Beta 12.01c :neg",
            b"<136>VELT2500 Beta 12.01c :zero",
        ])
        self.assertTrue(all(addr[0] == "127.0.0.1" for _, addr in got))

    def test_unknown_facility_is_user(self):
        got = self.receive("kern", "P", "6:x")
        self.assertEqual([d for d, _ in got], [b"<14>P :x"])

    def test_unresolvable_server_leaves_syslog_off(self):
        r = subprocess.run([PROBE, "syslog", "no-such-host.invalid", "514", "user", "P", "5:x"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn("open failed", r.stdout)


class Ping(unittest.TestCase):
    def test_loopback_or_a_clean_failure(self):
        r = subprocess.run([PROBE, "ping", "127.0.0.1"], capture_output=True, text=True,
                           timeout=40)
        lines = r.stdout.splitlines()
        self.assertEqual(r.returncode, 0, r.stderr)
        rtt = int([l for l in lines if l.lstrip("-").isdigit()][0])
        if rtt < 0:
            self.assertIn("no ICMP socket can be opened", r.stdout)
        else:
            self.assertLess(rtt, 1000)

    def test_without_the_right_it_returns_minus_one_and_says_why_once(self):
        setpriv = shutil.which("setpriv")
        with open("/proc/sys/net/ipv4/ping_group_range") as f:
            low, high = map(int, f.read().split())
        if setpriv is None or low <= high:
            self.skipTest("cannot take the ICMP right away from a process here")
        r = subprocess.run([setpriv, "--inh-caps=-net_raw", "--bounding-set=-net_raw", PROBE,
                            "ping", "127.0.0.1"], capture_output=True, text=True, timeout=40)
        if r.returncode != 0 and "setpriv" in r.stderr:
            self.skipTest("setpriv not permitted: " + r.stderr.strip())
        lines = r.stdout.splitlines()
        self.assertEqual([l for l in lines if l.lstrip("-").isdigit()], ["-1"])
        reports = [l for l in lines if "no ICMP socket can be opened" in l]
        self.assertEqual(len(reports), 1, lines)
        self.assertIn("raw ICMP socket", reports[0])

    def test_the_datagram_socket_alone_reaches_loopback(self):
        # In a network namespace of its own the unprivileged ICMP socket can be allowed
        # without touching the machine's settings; the raw socket is taken away.
        tools = [shutil.which(t) for t in ("unshare", "setpriv", "ip")]
        if None in tools:
            self.skipTest("unshare, setpriv or ip missing")
        script = ('ip link set lo up && '
                  'echo "0 2147483647" > /proc/sys/net/ipv4/ping_group_range && '
                  'exec setpriv --inh-caps=-net_raw --bounding-set=-net_raw "$0" ping 127.0.0.1')
        r = subprocess.run([tools[0], "-n", "sh", "-c", script, PROBE], capture_output=True,
                           text=True, timeout=40)
        if r.returncode != 0:
            self.skipTest("no network namespace here: " + r.stderr.strip())
        values = [l for l in r.stdout.splitlines() if l.lstrip("-").isdigit()]
        self.assertEqual(len(values), 1, r.stdout)
        self.assertGreaterEqual(int(values[0]), 0, r.stdout)


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main()
