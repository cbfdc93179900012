#!/usr/bin/env python3
"""RETR and STOR throughput of a 100 MB file on loopback: term's FTP server and vsftpd side by
side in the same run, with the same client (Python's ftplib, passive, 64 KiB blocks), printed
as MB/s and as term's share of vsftpd's.

    bench/ftp_throughput.py [path/to/term ...]   (default: build/release/velt/term)

Several binaries (say a build before and after a change) are measured in the same run, each
beside the same vsftpd figures.

Each figure is the best of ROUNDS runs, so a busy moment of the machine does not decide it;
the servers take turns round by round, so a change of the machine's load between the first
and the last server falls on all of them alike.
Every STOR creates its file: the copy of the round before is deleted first on both servers,
so that neither pays for freeing 100 MB inside the timed upload (vsftpd's anonymous user
could not overwrite it anyway).
"""
import ftplib
import io
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SIZE = 100 * 1024 * 1024
ROUNDS = int(os.environ.get("FTP_BENCH_ROUNDS", "3"))
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VSFTPD = "/usr/sbin/vsftpd"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_greeting(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                if s.recv(100).startswith(b"220"):
                    return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("no FTP server on port %d" % port)


class Sink:
    def __init__(self):
        self.count = 0

    def __call__(self, block):
        self.count += len(block)


class Server:
    """One server under test and its best STOR and RETR seconds so far."""

    def __init__(self, port, user, password, folder=None):
        self.port, self.user, self.password, self.folder = port, user, password, folder
        self.stor = self.retr = float("inf")

    def round(self, payload):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=60)
        ftp.login(self.user, self.password)
        if self.folder:
            ftp.cwd(self.folder)
        try:
            ftp.delete("bench.bin")
        except ftplib.error_perm:
            pass
        start = time.perf_counter()
        ftp.storbinary("STOR bench.bin", io.BytesIO(payload), blocksize=1 << 16)
        self.stor = min(self.stor, time.perf_counter() - start)
        sink = Sink()
        start = time.perf_counter()
        ftp.retrbinary("RETR bench.bin", sink, blocksize=1 << 16)
        self.retr = min(self.retr, time.perf_counter() - start)
        if sink.count != len(payload):
            raise SystemExit("RETR returned %d bytes of %d" % (sink.count, len(payload)))
        ftp.quit()


def start_term(binary, work):
    port = free_port()
    with open(os.path.join(work, "config.ini"), "w") as f:
        f.write("[FTP]\nPORT=%d\n[TELNET]\nPORT=%d\n[LOG]\nLEVEL=3\n" % (port, free_port()))
    env = dict(os.environ, VELT_DISPLAY="none", VELT_SOUND="none", VELT_LOG_LEVEL="3")
    proc = subprocess.Popen([binary], cwd=work, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    wait_greeting(port)
    return proc, port


def start_vsftpd(work):
    port = free_port()
    root = os.path.join(work, "anon")
    os.makedirs(os.path.join(root, "up"))
    os.chmod(os.path.join(root, "up"), 0o777)
    empty = os.path.join(work, "empty")
    os.makedirs(empty)
    conf = os.path.join(work, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "listen=YES", "listen_address=127.0.0.1", "listen_port=%d" % port,
            "background=NO", "anonymous_enable=YES", "local_enable=NO",
            "no_anon_password=YES", "anon_root=" + root, "write_enable=YES",
            "anon_upload_enable=YES", "anon_other_write_enable=YES", "anon_umask=022",
            "secure_chroot_dir=" + empty, "pasv_enable=YES", "pasv_address=127.0.0.1",
            "seccomp_sandbox=NO", "xferlog_enable=NO", "use_localtime=NO", ""]))
    proc = subprocess.Popen([VSFTPD, conf], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    wait_greeting(port)
    return proc, port


def main():
    binaries = [os.path.abspath(b) for b in sys.argv[1:]] or [
        os.path.join(ROOT, "build/release/velt/term")]
    if not os.path.exists(VSFTPD):
        raise SystemExit("vsftpd is not installed (scripts/deps.sh installs it)")
    payload = (os.urandom(1 << 16) * (SIZE >> 16))[:SIZE]
    work = tempfile.mkdtemp(prefix="ftpbench-")
    procs = []
    try:
        vsftpd, vsftpd_port = start_vsftpd(work)
        procs.append(vsftpd)
        # vsftpd's anonymous uploads go into its writable sub-folder.
        reference = Server(vsftpd_port, "anonymous", "", folder="up")
        terms = []
        for index, binary in enumerate(binaries):
            term_dir = os.path.join(work, "term%d" % index)
            os.makedirs(term_dir)
            term, term_port = start_term(binary, term_dir)
            procs.append(term)
            terms.append(Server(term_port, "system", "pelican"))
        for _ in range(ROUNDS):
            for server in [reference, *terms]:
                server.round(payload)
        mb = SIZE / 1e6
        print("%-8s %12s %12s" % ("", "term MB/s", "vsftpd MB/s"))
        for binary, t in zip(binaries, terms):
            if len(binaries) > 1:
                print(binary)
            for name, mine, theirs in (("STOR", t.stor, reference.stor),
                                       ("RETR", t.retr, reference.retr)):
                print("%-8s %12.1f %12.1f   term/vsftpd %5.1f%%" % (name, mb / mine, mb / theirs,
                                                                      100 * theirs / mine))
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
