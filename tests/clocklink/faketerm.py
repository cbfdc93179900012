"""A small terminal that answers the host byte protocol (version-1 frames over UDP on
127.0.0.1) the way the terminal's command set does, with a store of punches, badge list,
settings, extra data and the monitor tunnel, and that can lose, duplicate, delay and garble
its traffic and send strays, to test host programs against a bad network.

Run alone it serves N punches and prints its port: python3 faketerm.py --punches N
"""
import argparse
import datetime
import os
import random
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracle"))
import hostwire  # noqa: E402

VERSION_TEXT = b"VELT2500 Beta 12.01c"


def normal_punch(index, base=datetime.datetime(2006, 3, 15, 12, 30)):
    """Letter and payload of a normal-mode punch: YYMMDDhhmm, code, version, direction."""
    when = base + datetime.timedelta(minutes=index)
    code = b"%07d" % (index + 1)
    return b"4", when.strftime("%y%m%d%H%M").encode() + code + b"0" + b"%d" % (index % 2)


class Faults:
    """What the fake does wrong, each with a probability per datagram, from a fixed seed."""

    def __init__(self, seed=1, drop_in=0.0, drop_out=0.0, duplicate=0.0, late=0.0, stray=0.0):
        self.rng = random.Random(seed)
        self.drop_in, self.drop_out = drop_in, drop_out
        self.duplicate, self.late, self.stray = duplicate, late, stray

    def hit(self, chance):
        return chance > 0 and self.rng.random() < chance


class FakeTerminal:
    def __init__(self, ident=1, punches=(), config=None, faults=None, host_wait=0.2,
                 empty_delay=0.02, access_mode=False):
        self.ident = ident
        self.punches = list(punches)
        self.next = 0  # index of the oldest punch not confirmed
        self.config = {(s.upper(), k.upper()): v for (s, k), v in (config or {}).items()}
        self.faults = faults or Faults()
        self.host_wait = host_wait
        self.empty_delay = empty_delay
        self.initialised = not access_mode
        self.badges = {}
        self.xdata = {}
        self.times, self.recoveries, self.reloads = [], [], 0
        self.busy_recovery = 0  # answers "6" to that many recovery commands
        self.tunnel_open, self.tunnel_in, self.tunnel_out = False, bytearray(), b""
        self.sent_unconfirmed = 0  # punches sent whose verdict was not "4"
        self.received = []  # (command, payload) of every good frame for this terminal
        self.events = []  # (time, what) of sends and verdicts, to explain a failed test
        self.lock = threading.RLock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.host = None
        self._stop = threading.Event()
        self._last_empty = 0.0
        self._thread = threading.Thread(target=self._serve, daemon=True)

    # ---- life ------------------------------------------------------------------------------
    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()

    def confirmed(self):
        with self.lock:
            return self.next

    # ---- wire ------------------------------------------------------------------------------
    def _receive(self, timeout):
        """(command, payload) of the next good frame for this terminal, or None."""
        deadline = time.monotonic() + timeout
        while not self._stop.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(min(left, 0.1))
            try:
                data, address = self.sock.recvfrom(2048)
            except (socket.timeout, OSError):
                continue
            if self.faults.hit(self.faults.drop_in):
                continue
            parsed = hostwire.parse_ascii(1, data)
            if parsed is None or parsed[0] != self.ident:
                continue
            self.host = address
            self.events.append((time.monotonic(), "recv %s" % data[1:2]))
            self.received.append((bytes([parsed[1]]), parsed[2]))
            return bytes([parsed[1]]), parsed[2]
        return None

    def _stray(self, frame):
        kinds = [
            hostwire.ascii_frame(1, ord("5"), (self.ident + 1) % 100, b""),  # another id
            frame[:-3] + (b"00" if frame[-3:-1] != b"00" else b"11") + b"\r",  # bad check
            frame[: max(1, len(frame) // 2)],  # cut short
            frame[:-1],  # no carriage return
            bytes(self.faults.rng.randrange(256) for _ in range(40)),  # noise
            b"$" + b"5" * 700 + b"\r",  # longer than any answer
            b"",  # empty datagram
            b"$\r\r\r\r\r\r",  # marks without a frame
        ]
        return self.faults.rng.choice(kinds)

    def _emit(self, data):
        try:
            self.sock.sendto(data, self.host)
        except OSError:
            pass

    def send(self, command, payload=b""):
        frame = hostwire.ascii_frame(1, ord(command), self.ident, payload)
        f = self.faults
        self.events.append((time.monotonic(), "send %s%s" % (command, payload[:20])))
        if f.hit(f.stray):
            self._emit(self._stray(frame))
        if f.hit(f.drop_out):
            return
        if f.hit(f.late):
            # Arrives after the host gave up on this attempt, before it gives up on the next.
            delay = self.host_wait * (1.2 + 0.5 * f.rng.random())
            self.events.append((time.monotonic(), "late %.3f" % delay))
            threading.Timer(delay, self._emit, (frame,)).start()
            return
        self._emit(frame)
        if f.hit(f.duplicate):
            self._emit(frame)

    # ---- commands ----------------------------------------------------------------------------
    def _serve(self):
        while not self._stop.is_set():
            got = self._receive(0.2)
            if got is not None:
                with self.lock:
                    self._dispatch(*got)

    def _dispatch(self, command, payload):
        if command in (b"4", b"8", b"w"):
            # A verdict on a punch whose exchange is over: the terminal ignores it.
            self.events.append((time.monotonic(), "late verdict %s" % command))
            return
        handler = {
            b"9": self._poll, b"2": self._time, b"3": self._recovery, b"R": self._version,
            b"*": self._star, b"A": self._xdata, b"L": self._badge, b"x": self._badge,
            b"K": self._purge, b"i": self._initialise,
        }.get(command)
        if handler:
            handler(payload)
        else:
            self.send("5")  # unknown commands are reported and acknowledged

    def _poll(self, _payload):
        if not self.initialised:
            self.send("2", b"i")
        elif self.tunnel_open and self.tunnel_out:
            self.send("*", b"TD" + self.tunnel_out.hex().upper().encode())
            self.tunnel_out = b""
        elif self.next < len(self.punches):
            letter, body = self.punches[self.next]
            self.send(letter.decode(), body)
            # The verdict: the next frame from the host, whatever it is, is taken as one.
            verdict = self._receive(3 * self.host_wait)
            if verdict is not None and verdict[0] == b"4":
                self.next += 1
            else:
                self.sent_unconfirmed += 1
                if verdict is not None and verdict[0] == b"8":
                    self.send("5")  # refused: acknowledged, sent again at the next poll
        else:
            pause = self.empty_delay - (time.monotonic() - self._last_empty)
            if pause > 0:
                time.sleep(pause)
            self.send("2", b"r")
            self._last_empty = time.monotonic()

    def _time(self, payload):
        if len(payload) == 12:
            self.times.append(payload.decode())
        self.send("5")

    def _recovery(self, payload):
        if self.busy_recovery > 0:
            self.busy_recovery -= 1
            self.send("6")
            return
        if len(payload) == 10:
            self.recoveries.append(payload.decode())
            since = b"20" + payload + b"00"
            for index, (letter, body) in enumerate(self.punches):
                if letter in b"3489" and b"20" + body[:10] + b"00" >= since:
                    self.next = min(self.next, index)
                    break
        self.send("5")

    def _version(self, _payload):
        self.send("R", VERSION_TEXT)

    def _star(self, payload):
        sub, rest = payload[:1], payload[1:]
        if sub == b"R" and b":" in rest:
            section, key = rest.decode().split(":", 1)
            value = self.config.get((section.upper(), key.upper()))
            self.send("4") if value is None else self.send("5", value.encode())
        elif sub == b"W" and rest.count(b":") >= 2:
            section, key, value = rest.decode().split(":", 2)
            if (section.upper(), key.upper()) in self.config:
                self.config[(section.upper(), key.upper())] = value
                self.send("5")
        elif sub == b"T":
            self._tunnel(rest)
        elif sub == b"X":
            self.reloads += 1
            self.send("5")

    def _tunnel(self, rest):
        if rest == b"C":
            self.tunnel_open = not self.tunnel_open
            self.tunnel_in, self.tunnel_out = bytearray(), b""
            self.send("*", b"TC") if self.tunnel_open else self.send("4")
        elif rest == b"D":
            was = self.tunnel_open
            self.tunnel_open = False
            self.send("*", b"TD") if was else self.send("4")
        elif rest[:1] == b"K":
            try:
                key = bytes.fromhex(rest[1:3].decode())
            except ValueError:
                key = b""
            if self.tunnel_open and key:
                self.tunnel_in += key
                if key == b"\r":
                    line = bytes(self.tunnel_in[:-1])
                    self.tunnel_in = bytearray()
                    self.tunnel_out += b"> " + line + b"\r\nok\r\n"
            self.send("*", b"TK")

    def _xdata(self, payload):
        if len(payload) < 6 or not payload[1:6].isdigit() or int(payload[1:6]) > 65535:
            self.send("4")
            return
        sub, table = payload[:1], self.xdata.setdefault(int(payload[1:6]), {})
        key = payload[6:38]
        if sub == b"A":
            table.clear()
        elif sub == b"C":
            if len(payload) != 38:
                self.send("4")
                return
            table.pop(key, None)
        elif sub == b"I":
            if len(payload) != 166:
                self.send("4")
                return
            table[key] = payload[38:]
        elif sub == b"R":
            self.send("5", table.get(key, b" " * 128))
            return
        self.send("5")

    def _badge(self, payload):
        self.badges[payload[:-1].decode()] = payload[-1:].decode()
        self.send("5")

    def _purge(self, _payload):
        self.badges.clear()
        self.send("5")

    def _initialise(self, _payload):
        self.initialised = True
        self.send("5")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--punches", type=int, default=0)
    parser.add_argument("--id", type=int, default=1)
    args = parser.parse_args()
    fake = FakeTerminal(ident=args.id, punches=[normal_punch(i) for i in range(args.punches)],
                        empty_delay=0.1, host_wait=5.0).start()
    print(fake.port, flush=True)
    sys.stdin.read()  # serves until its input closes
    fake.stop()
    print("confirmed %d" % fake.confirmed(), file=sys.stderr)


if __name__ == "__main__":
    main()


def _child(connection, kwargs):
    """Runs a fake terminal in a process of its own and answers the test's questions."""
    fake = FakeTerminal(**kwargs).start()
    connection.send(fake.port)
    while True:
        request = connection.recv()
        if request[0] == "stop":
            fake.stop()
            connection.send(None)
            return
        with fake.lock:
            if request[0] == "get":
                value = getattr(fake, request[1])
                connection.send(value() if callable(value) else value)
            else:
                setattr(fake, request[1], request[2])
                connection.send(None)


class FakeProcess:
    """A fake terminal in a child process, so that its timing does not depend on the test's
    own interpreter lock; attributes read and written here are the child's."""

    def __init__(self, **kwargs):
        import multiprocessing
        context = multiprocessing.get_context("spawn")
        self._pipe, child = context.Pipe()
        self._process = context.Process(target=_child, args=(child, kwargs), daemon=True)
        self._process.start()
        self.__dict__["port"] = self._pipe.recv()
        self.__dict__["ident"] = kwargs.get("ident", 1)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        self._pipe.send(("get", name))
        return self._pipe.recv()

    def __setattr__(self, name, value):
        if name.startswith("_"):
            self.__dict__[name] = value
            return
        self._pipe.send(("set", name, value))
        self._pipe.recv()

    def stop(self):
        if self._process.is_alive():
            self._pipe.send(("stop",))
            self._pipe.recv()
        self._process.join(10)
