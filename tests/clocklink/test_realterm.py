"""The host library against the real term on 127.0.0.1, once term answers the host protocol:
a probe sends "R" to term's protocol port and the tests skip, saying so, when no answer comes.

Needs VELT_TERM and CLOCKLINK_LIBRARY (and CLOCKTOOL for the tool).
"""
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
sys.path.insert(0, os.path.join(HERE, "..", "oracle"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import clocklink  # noqa: E402
import hostwire  # noqa: E402
from harness import Terminal  # noqa: E402


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers_protocol(port, seconds=8.0):
    """True when something on port answers "R" with an "R" frame for id 1."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect(("127.0.0.1", port))
        s.settimeout(0.25)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                s.send(hostwire.ascii_frame(1, ord("R"), 1, b""))
                parsed = hostwire.parse_ascii(1, s.recv(600))
                if parsed and parsed[1] == ord("R"):
                    return True
            except (socket.timeout, ConnectionRefusedError):
                time.sleep(0.1)
    return False


@unittest.skipUnless(os.environ.get("VELT_TERM"), "VELT_TERM names no term binary")
class RealTerm(unittest.TestCase):
    def setUp(self):
        self.port = free_udp_port()
        self.term = Terminal(files={"config.ini": "[PROTBYTE]\nPORT=%d\nID=1\n" % self.port})
        self.addCleanup(self.term.close)
        self.term.start()
        if not answers_protocol(self.port):
            self.skipTest("term does not answer the host protocol on UDP port %d yet" % self.port)
        self.link = clocklink.Terminal("127.0.0.1", self.port, 1)
        self.addCleanup(self.link.close)

    def test_exported_functions(self):
        link = self.link
        self.assertTrue(link.status())
        self.assertTrue(link.version())
        self.assertEqual(link.send_time(), 1)
        self.assertEqual(link.get_config("PROTBYTE", "PORT"), str(self.port))
        self.assertEqual(link.xdata_insert(3, "key", "value"), 1)
        self.assertEqual(link.xdata_search(3, "key"), "value".ljust(128))
        self.assertEqual(link.xdata_delete(3, "key"), 1)
        self.assertEqual(link.xdata_clear(3), 1)
        self.assertEqual(link.delete_badges(), 1)
        self.assertIsNone(link.punch())

    def test_tool_status(self):
        tool = os.environ.get("CLOCKTOOL")
        if not tool:
            self.skipTest("CLOCKTOOL names no tool")
        done = subprocess.run([tool, "--port", str(self.port), "status"], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    unittest.main()
