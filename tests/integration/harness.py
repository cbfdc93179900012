"""Starts the real term in a temporary terminal directory and talks to it as its peers do."""
import os
import signal
import subprocess
import tempfile
import time


class Terminal:
    def __init__(self, env=None, files=None):
        self.binary = os.environ["VELT_TERM"]
        self.dir = tempfile.TemporaryDirectory(prefix="velt-")
        self.path = self.dir.name
        for name, text in (files or {}).items():
            with open(os.path.join(self.path, name), "w") as f:
                f.write(text)
        self.env = dict(os.environ, VELT_DISPLAY="none", VELT_SOUND="none")
        self.env.update(env or {})
        self.proc = None

    def file(self, name):
        return os.path.join(self.path, name)

    def read(self, name):
        try:
            with open(self.file(name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start(self, *args, stdin=subprocess.DEVNULL, preexec=None):
        self.proc = subprocess.Popen([self.binary, *args], cwd=self.path, env=self.env,
                                     stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=preexec)
        return self

    def wait_for(self, name, text, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.read(name):
                return True
            if self.proc and self.proc.poll() is not None:
                break
            time.sleep(0.05)
        return text in self.read(name)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            raise AssertionError("term did not stop")
        return self.proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def stop_ok(self, sig=signal.SIGTERM, timeout=30):
        """Stops term and fails, showing the end of its error output (a sanitizer's report
        among it), unless it ended with code 0."""
        code, out, err = self.stop(sig, timeout)
        if code != 0:
            raise AssertionError("term ended with %d:\n%s" % (code, err[-6000:]))
        return code, out, err

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.dir.cleanup()
