"""The time services of the real term: a crontab line runs its script, the log file is kept
within LOG:LIMIT, and the terminal's clock is set from a real SNTP server (chrony, run by the
test as a plain process that never controls the machine's clock) without touching the
machine's clock."""
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import Terminal
from test_monitor import PROMPT, Peer, free_port, wait_listening

CHRONYD = shutil.which("chronyd") or "/usr/sbin/chronyd"
LOG = {"VELT_LOG_LEVEL": "7", "VELT_LOG_FILE": "term.log"}
SUPERVISION = "CDize: Memory: Installed"


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TimeServices(unittest.TestCase):
    def start(self, files, env=LOG):
        term = Terminal(env=env, files=files)
        self.addCleanup(term.close)
        term.start()
        return term

    def test_a_crontab_line_runs_its_script_and_the_log_is_rotated(self):
        term = self.start({
            "config.ini": "[LOG]\nLIMIT=500\nSCRIPT=rotated.scr\n",
            "crontab": "# every minute\n* * * mark.scr\n",
            "mark.scr": "ECHO marked.txt ran\n",
            "rotated.scr": "ECHO rotated.txt yes\n",
        })
        self.assertTrue(term.wait_for("marked.txt", "ran"), term.read("term.log"))
        self.assertIn("CThreadCron: Cron : * * * mark.scr", term.read("term.log")
                      + term.read("log.old"))
        # The start-up's lines passed the limit by the first minute's check.
        self.assertTrue(term.wait_for("rotated.txt", "yes"), term.read("term.log"))
        self.assertIn("exced 500", term.read("log.old"))
        code, _, err = term.stop()
        self.assertEqual(code, 0, err)
        self.assertIn("CDize: Exit", term.read("term.log"))

    def test_the_terminal_clock_is_set_from_chrony(self):
        if not os.path.exists(CHRONYD):
            self.skipTest("chronyd is not installed (scripts/deps.sh installs it)")
        work = tempfile.mkdtemp(prefix="chrony-")
        self.addCleanup(shutil.rmtree, work, True)
        port = free_udp_port()
        conf = os.path.join(work, "chrony.conf")
        with open(conf, "w") as f:
            f.write(f"port {port}\nbindaddress 127.0.0.1\nallow 127.0.0.1\ncmdport 0\n"
                    f"local stratum 8\npidfile {work}/chronyd.pid\ndriftfile {work}/drift\n")
        user = ["-u", "root"] if os.geteuid() == 0 else []
        chrony = subprocess.Popen([CHRONYD, "-d", "-x", "-f", conf, *user],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(chrony.wait, 10)
        self.addCleanup(chrony.terminate)
        # The terminal starts an hour behind; it waits for its first synchronisation.
        term = self.start({
            "config.ini": f"[RDATE]\nENABLE=1\nMODE=1\nWAIT=1\nSERVER=127.0.0.1:{port}\n",
            "clockofs.dat": "-3600\n",
        })
        self.assertTrue(term.wait_for("term.log", SUPERVISION), term.read("term.log"))
        log = term.read("term.log")
        self.assertIn("Waiting for  time syncronization", log)
        self.assertIn("RDATE/NTP:settime", log)
        adjusted = int(log.split("Adjust Time ")[1].split()[0])
        self.assertTrue(3598 <= adjusted <= 3602, log)
        self.assertLessEqual(abs(int(term.read("clockofs.dat"))), 1)
        # The synchronisation came before the thread was reported initialised.
        self.assertLess(log.index("Adjust Time"), log.index("CThreadRdate - Initialized"))
        code, _, err = term.stop()
        self.assertEqual(code, 0, err)

    def test_a_supervised_reload_ends_with_the_reload_code(self):
        """Under a supervisor (VELT_SUPERVISED) a reload (the server watch's, here the
        monitor's) ends the program with exit code 3 instead of running it again."""
        port = free_port()
        term = self.start({"config.ini": "[TELNET]\nPORT=%d\n" % port},
                          env=dict(LOG, VELT_SUPERVISED="1"))
        wait_listening(port)
        peer = Peer(port)
        self.addCleanup(peer.close)
        peer.login("system", "pelican")
        peer.read_until(PROMPT)
        peer.send(b"reload\r\n")
        term.proc.communicate(timeout=60)
        self.assertEqual(term.proc.returncode, 3)
        log = term.read("term.log")
        self.assertIn("CDize: Reload", log)
        self.assertEqual(log.count("Start Monitor"), 1)


if __name__ == "__main__":
    unittest.main()
