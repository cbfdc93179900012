"""The terminal's LPR client (lpr_probe) against a line-printer server stub that records every
step of the RFC 1179 job exchange and can refuse any of them.

Run as: python3 test_lpr.py PATH-TO-lpr_probe
"""
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

PROBE = None
STEPS = ("queue", "data command", "data", "control command", "control")


class LpdStub:
    """Serves one job; refuse names the step answered with 1, shrink a file to cut once the
    data file is announced (the client has counted it by then)."""

    def __init__(self, refuse=None, shrink=None):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.refuse = refuse
        self.shrink = shrink
        self.records = {}
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        self.listener.settimeout(15)
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(15)
            self.reader = conn.makefile("rb")
            try:
                self.exchange(conn)
            except (EOFError, OSError):
                pass

    def answer(self, conn, step):
        conn.sendall(b"\x01" if self.refuse == step else b"\x00")
        if self.refuse == step:
            raise EOFError

    def line(self, step):
        data = self.reader.readline()
        if not data.endswith(b"\n"):
            raise EOFError
        self.records[step] = data
        return data

    def body(self, step, count):
        data = self.reader.read(count + 1)
        self.records[step] = data
        if len(data) < count + 1:
            raise EOFError

    def exchange(self, conn):
        self.line("queue")
        self.answer(conn, "queue")
        count = int(self.line("data command")[1:].split()[0])
        if self.shrink:
            with open(self.shrink, "r+b") as f:
                f.truncate(2)
        self.answer(conn, "data command")
        self.body("data", count)
        self.answer(conn, "data")
        count = int(self.line("control command")[1:].split()[0])
        self.answer(conn, "control command")
        self.body("control", count)
        self.answer(conn, "control")
        self.records["closed"] = self.reader.read(1) == b""

    def join(self):
        self.thread.join(20)
        self.listener.close()


class Lpr(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def file(self, content, name="report.txt"):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def print_job(self, stub, path, *options, queue="lp"):
        out = subprocess.run([PROBE, str(stub.port), queue, path] + list(options),
                             capture_output=True, text=True, timeout=60).stdout
        stub.join()
        return int(out.split()[-1])

    def test_job_steps_and_control_file(self):
        path = self.file(b"one\ntwo\n")
        stub = LpdStub()
        self.assertEqual(self.print_job(stub, path), 0)
        r = stub.records
        self.assertEqual(r["queue"], b"\x02lp\n")
        data_name = r["data command"].split()[1].decode()
        self.assertTrue(data_name.startswith("dfA001"), data_name)
        self.assertEqual(r["data command"], b"\x038 " + data_name.encode() + b"\n")
        self.assertEqual(r["data"], b"one\ntwo\n\x00")
        host = data_name[6:]
        control = (f"H{host}\nPterm\nJ{path}\nl{data_name}\nU{data_name}\nN{path}\n").encode()
        self.assertEqual(r["control command"],
                         b"\x02%d cfA001%s\n" % (len(control), host.encode()))
        self.assertEqual(r["control"], control + b"\x00")
        self.assertTrue(r["closed"])
        self.assertLessEqual(len(data_name), 32)

    def test_announced_counts_and_bytes(self):
        cases = [
            ("add cr", b"a\nbb\nccc\n", ["addcr"], 12, b"a\r\nbb\r\nccc\r\n"),
            ("form feed", b"xyz", ["ff"], 4, b"xyz\x0c"),
            ("empty", b"", [], 0, b""),
            ("empty with form feed", b"", ["ff"], 1, b"\x0c"),
            ("long with cr", b"0123456789\n" * 300, ["addcr"], 3600,
             b"0123456789\r\n" * 300),
        ]
        for name, content, options, count, sent in cases:
            with self.subTest(name):
                stub = LpdStub()
                self.assertEqual(self.print_job(stub, self.file(content), *options), 0)
                self.assertEqual(int(stub.records["data command"][1:].split()[0]), count)
                self.assertEqual(stub.records["data"], sent + b"\x00")

    def test_each_refused_step_fails_the_job(self):
        for step in STEPS:
            with self.subTest(step):
                stub = LpdStub(refuse=step)
                self.assertEqual(self.print_job(stub, self.file(b"text\n")), 1)
                later = STEPS[STEPS.index(step) + 1:]
                self.assertFalse(any(s in stub.records for s in later), stub.records)

    def test_job_numbers_wrap(self):
        for spent, number in ((254, "255"), (255, "000")):
            with self.subTest(number):
                stub = LpdStub()
                self.assertEqual(self.print_job(stub, self.file(b"x"), f"jobs={spent}"), 0)
                self.assertTrue(stub.records["data command"].split()[1].startswith(
                    b"dfA" + number.encode()))

    def test_file_shrinking_mid_job_fails_it(self):
        path = self.file(b"0123456789" * 50)
        stub = LpdStub(shrink=path)
        self.assertEqual(self.print_job(stub, path), 1)
        self.assertLess(len(stub.records["data"]), 501)
        self.assertNotIn("control command", stub.records)

    def test_names_with_control_characters_are_refused_before_connecting(self):
        for queue, name in (("lp\nX", "report.txt"), ("lp", "rep\nort.txt"), ("", "a.txt")):
            with self.subTest(queue=queue, name=name):
                path = self.file(b"x", name)
                with socket.socket() as listener:
                    listener.bind(("127.0.0.1", 0))
                    listener.listen(1)
                    port = listener.getsockname()[1]
                    out = subprocess.run([PROBE, str(port), queue, path],
                                         capture_output=True, text=True, timeout=60).stdout
                    self.assertEqual(out.split()[-1], "1")
                    # The probe has ended: a connection it made would be waiting here.
                    readable, _, _ = select.select([listener], [], [], 0)
                    self.assertEqual(readable, [])

    def test_missing_file_and_unreachable_server(self):
        stub = LpdStub()
        self.assertEqual(self.print_job(stub, os.path.join(self.dir, "none")), 1)
        self.assertEqual(stub.records["queue"], b"\x02lp\n")
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        out = subprocess.run([PROBE, str(port), "lp", self.file(b"x")],
                             capture_output=True, text=True, timeout=60).stdout
        self.assertEqual(out.split()[-1], "-1")


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main()
