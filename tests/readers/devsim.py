"""Card reader devices simulated on a pseudo-terminal: each class speaks one reader's byte
protocol on the master side, while the terminal's reader opens the slave side as its port."""
import binascii
import os
import select
import struct
import threading
import time
import tty


class Device:
    """A pseudo-terminal whose master side this object drives from a thread of its own."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        # The port makes its line raw when it opens; until then the slave must not echo.
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.received = bytearray()
        # What the terminal sent that its device would not take: every test expects none.
        self.faults = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def close(self):
        self.running = False
        self.thread.join(2)
        os.close(self.master)
        os.close(self.slave)

    def write(self, data):
        os.write(self.master, bytes(data))

    def _loop(self):
        while self.running:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                self.idle()
                continue
            try:
                data = os.read(self.master, 1024)
            except OSError:
                time.sleep(0.05)
                continue
            with self.lock:
                self.received += data
            self.feed(data)

    def feed(self, data):
        """Bytes the reader sent."""

    def fault(self, text):
        self.faults.append(text)

    def idle(self):
        """Called when nothing came for a moment."""


def wait_until(done, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if done():
            return True
        time.sleep(0.02)
    return done()


# --- reader heads ------------------------------------------------------------------------------

def head_checksum(frame):
    x = 0
    for b in frame:
        x ^= b
    return bytes([ord("A") + (x & 15), ord("A") + (x >> 4)])


def head_frame(text, good=True):
    frame = b"(" + text + b")"
    check = head_checksum(frame)
    if not good:
        check = bytes([check[0] ^ 1, check[1]])
    return frame + check + b"\r"


class HeadDevice(Device):
    """A reader head: answers '(letter)' with 'Y' and a byte, '(?)' with its version frame,
    and sends a frame for each presented badge."""

    # Version, badge taken, reading on and off, and the lights of the double head.
    LETTERS = {bytes([c]) for c in b"?YAXRSVWQPUT"}

    def __init__(self, hardware=(0, 1), software=(0, 13)):
        self.version = b"H%02d.%02dS%02d.%02d" % (hardware + software)
        self.commands = []
        self.pending = b""
        super().__init__()

    def feed(self, data):
        self.pending += data
        while True:
            start = self.pending.find(b"(")
            if start < 0 or len(self.pending) < start + 3:
                return
            letter = self.pending[start + 1:start + 2]
            if self.pending[start + 2:start + 3] != b")" or letter not in self.LETTERS:
                self.fault("head command %r" % self.pending[start:start + 3])
            self.pending = self.pending[start + 3:]
            self.commands.append(letter.decode("latin-1"))
            if letter == b"?":
                self.write(head_frame(self.version))
            elif letter != b"Y":
                self.write(b"Y0")

    def present(self, text, good=True):
        self.write(head_frame(text.encode(), good))


# --- proximity reader with entry/exit frames --------------------------------------------------

def tr_frame(kind, data):
    body = bytes([0x02, 0x00, len(data) + 2, kind]) + bytes(data)
    x = 0
    for b in body:
        x ^= b
    return body + bytes([x])


class ProximityDevice(Device):
    """Sends the frame of the card in the field every 200 ms, as the reader repeats it."""

    def __init__(self):
        self.frame = None
        self.last = 0.0
        super().__init__()

    def present(self, kind, data):
        self.frame = tr_frame(kind, data)

    def present_damaged(self, kind, data):
        """The frame of a card with its XOR off by one: a reader must not take it."""
        frame = tr_frame(kind, data)
        self.frame = frame[:-1] + bytes([frame[-1] ^ 1])

    def remove(self):
        self.frame = None

    def idle(self):
        if self.frame and time.monotonic() - self.last > 0.2:
            self.last = time.monotonic()
            self.write(self.frame)


# --- plain serial reader ----------------------------------------------------------------------

class SerialDevice(Device):
    def present(self, text, end=b"\r"):
        self.write(text.encode() + end)


# --- PR525 station ----------------------------------------------------------------------------

DLE, STX, ETX, ENQ, ACK = 0x10, 0x02, 0x03, 0x05, 0x06


def pr525_check(body):
    total = 0
    for b in body:
        if b in (DLE, 0):
            break
        total += b
    return (-total) & 0xFF


def pr525_frame(body):
    return bytes([DLE, STX]) + body + bytes([DLE, ETX, pr525_check(body)])


class Pr525Device(Device):
    """Acknowledges the enquiry, answers the clock request and the polls: "r<" without a badge,
    else the badge answer once, until the terminal acknowledges it. An acknowledgement with no
    badge offered is a fault."""

    def __init__(self, address=b"0"):
        self.address = address
        self.requests = []
        self.acks = 0
        self.badge = None
        self.damaged = None
        self.late_copy = False
        self.last_answer = b""
        self.buffer = b""
        super().__init__()

    def present(self, code20, entry=True, extra=b"EXTRA-DATA-14C"):
        assert len(code20) == 20 and len(extra) == 14
        self.badge = b"r0" + code20 + (b"1" if entry else b"0") + extra

    def send_late_copy(self):
        """After the next acknowledgement, the answer it acknowledged comes once more, as a
        copy delayed on the line would, before the terminal's next request."""
        self.late_copy = True

    def present_damaged(self, code20):
        """The next poll is answered with this badge and a wrong check byte."""
        self.damaged = b"r0" + code20 + b"1" + b"EXTRA-DATA-14C"

    def answer_poll(self):
        if self.damaged:
            frame = pr525_frame(self.address + self.damaged)
            self.damaged = None
            self.write(frame[:-1] + bytes([(frame[-1] + 1) & 0xFF]))
            return
        self.last_answer = pr525_frame(self.address + (self.badge if self.badge else b"r<"))
        self.write(self.last_answer)

    def feed(self, data):
        self.buffer += data
        while True:
            b = self.buffer
            if len(b) >= 3 and b[0] == DLE and b[1] in (ENQ, ACK):
                if b[2:3] != self.address:
                    self.fault("control for address %r" % b[2:3])
                if b[1] == ENQ:
                    self.write(bytes([DLE, ACK]) + self.address)
                else:
                    self.acks += 1
                    if self.badge is None:
                        self.fault("acknowledgement with no badge offered")
                    self.badge = None
                    if self.late_copy:
                        self.late_copy = False
                        self.write(self.last_answer)
                self.buffer = b[3:]
                continue
            if len(b) >= 2 and b[0] == DLE and b[1] == STX:
                end = b.find(bytes([DLE, ETX]), 2)
                if end < 0 or len(b) < end + 3:
                    return
                body = b[2:end]
                self.buffer = b[end + 3:]
                if b[end + 2] != pr525_check(body) or body[:1] != self.address:
                    self.fault("request %r check %02x" % (body, b[end + 2]))
                    continue
                self.requests.append(body[1:])
                if body[1:2] == b"T":
                    self.write(pr525_frame(self.address + b"t"))
                elif body[1:] == b"R1":
                    self.answer_poll()
                continue
            if not b:
                return
            # The reader writes byte by byte, so a control or a request may have come only in
            # part: a DLE at the front waits for what follows it, it is not noise.
            if b[0] == DLE and (len(b) < 2 or (b[1] in (ENQ, ACK) and len(b) < 3)):
                return
            nxt = b.find(bytes([DLE]), 1)
            self.buffer = b[nxt:] if nxt > 0 else b""


# --- smart-card coupler -----------------------------------------------------------------------

class SmartDevice(Device):
    """A coupler with an optional card of kind 1 or 2 on it; keeps the card's punch area and
    records the VERIFY codes it was given."""

    def __init__(self):
        self.kind = 0
        self.code = b""
        self.area = bytearray(128)
        self.verify = []
        self.updates = 0
        self.polls = 0
        self.damaged = None
        self.buffer = b""
        super().__init__()

    def damage_next_read(self, code):
        """The next READ BINARY is answered with this code and a wrong check byte."""
        self.damaged = code

    def insert(self, kind, code):
        self.code = code
        self.area = bytearray(128)
        if kind == 1:
            self.area[0] = len(code)
            for i, c in enumerate(code):
                self.area[1 + i] = 0x30 | int(chr(c), 16)
        self.kind = kind

    def remove(self):
        self.kind = 0

    def answer(self, status, data=b"", damaged=False):
        body = bytes([status]) + bytes(data)
        logical = bytes([0x60, len(body)]) + body
        x = 0x01 if damaged else 0
        for b in logical:
            x ^= b
        self.write((logical + bytes([x])).hex().upper().encode() + b"\x03")

    def feed(self, data):
        self.buffer += data
        while b"\x03" in self.buffer:
            text, _, self.buffer = self.buffer.partition(b"\x03")
            try:
                logical = bytes.fromhex(text.decode())
            except ValueError:
                self.fault("request not in hexadecimal: %r" % text)
                continue
            x = 0
            for b in logical:
                x ^= b
            if len(logical) < 4 or logical[0] != 0x60 or logical[1] != len(logical) - 3 or x:
                self.fault("request %s" % logical.hex())
                continue
            self.request(logical[2:2 + logical[1]])

    def request(self, body):
        cmd, rest = body[0], body[1:]
        ok = b"\x90\x00"
        if cmd == 0x22:
            self.answer(0, b"SIMCOUPLER 1.0")
        elif cmd == 0x6E:
            self.polls += 1
            if self.kind == 0:
                self.answer(0xFB)
            else:
                kind_byte = 0x11 if self.kind == 1 else 0x18
                self.answer(0, bytes([0x3B, 0x00, 0x00, 0x00, 0x00, kind_byte, 0x01]))
        elif cmd in (0x4D, 0x12):
            self.answer(0)
        elif cmd in (0xDA, 0xDB, 0x15):
            apdu = rest
            ins = apdu[1]
            if ins == 0x20:
                self.verify.append(bytes(apdu[5:]))
                self.answer(0, ok)
            elif ins == 0xA4:
                self.answer(0, ok)
            elif ins == 0xB0 and self.damaged:
                wrong = self.damaged
                self.damaged = None
                area = bytearray(self.area)
                if self.kind == 1:
                    area[0] = len(wrong)
                    for i, c in enumerate(wrong):
                        area[1 + i] = 0x30 | int(chr(c), 16)
                data = wrong[:8].ljust(8, b"\x00") if apdu[4] == 8 else bytes(area)
                self.answer(0, data + ok, damaged=True)
            elif ins == 0xB0:
                length = apdu[4]
                if length == 8:
                    self.answer(0, self.code[:8].ljust(8, b"\x00") + ok)
                else:
                    self.answer(0, bytes(self.area) + ok)
            elif ins == 0xD6:
                # Kind-1 cards address their memory in words of 4 bytes.
                offset = apdu[3] * (4 if cmd == 0xDA else 1)
                data = apdu[5:]
                self.area[offset:offset + len(data)] = data
                self.updates += 1
                self.answer(0, ok)
            else:
                self.answer(1)
        else:
            self.answer(1)


# --- ID3D reader with its own log of readings --------------------------------------------------

def id3d_frame(command, data, end=True):
    """A frame as the terminal sends it (with the end byte) or as the reader answers."""
    data = bytes(data)
    length = struct.pack("<H", len(data)) if command == 0xE4 else bytes([len(data)])
    body = bytes([0, command]) + length + data
    crc = binascii.crc_hqx(body, 0)  # CRC-16/XMODEM
    return b"\xff\x0a" + body + struct.pack("<H", crc) + (b"\xff" if end else b"")


def bcd(digits):
    return bytes.fromhex(digits)


class Id3dDevice(Device):
    """Answers polls (bit 4 of the second data byte while readings wait in its log), hands out
    one log record per 'M', keeps the clock, messages and menus it is sent, and answers any
    other command with an empty frame of the same command. A frame with a wrong CRC, an
    address other than 0 or no end byte is a fault."""

    def __init__(self):
        self.log = []
        self.frames = []  # (command, data) of every good frame received
        self.pending = b""
        self.silent = False
        super().__init__()

    def add_reading(self, code10, info10="0000000000"):
        with self.lock:
            self.log.append(bytes(7) + b"\x07" + bcd(code10) + bcd(info10))

    def commands(self, command):
        with self.lock:
            return [data for c, data in self.frames if c == command]

    def answer(self, command, data=b""):
        if not self.silent:
            self.write(id3d_frame(command, data, end=False))

    def feed(self, data):
        self.pending += data
        while True:
            start = self.pending.find(b"\xff\x0a")
            if start < 0:
                self.pending = self.pending[-1:]
                return
            frame = self.pending[start:]
            if len(frame) < 5:
                return
            command = frame[3]
            if command == 0xE4:
                if len(frame) < 6:
                    return
                length, header = struct.unpack("<H", frame[4:6])[0], 6
            else:
                length, header = frame[4], 5
            total = header + length + 3
            if len(frame) < total:
                return
            self.pending = frame[total:]
            body, crc, end = frame[2:header + length], frame[header + length:total - 1], \
                frame[total - 1]
            if struct.pack("<H", binascii.crc_hqx(body, 0)) != crc or body[0] != 0 or end != 0xFF:
                self.fault("frame %s" % frame[:total].hex())
                continue
            data = body[header - 2:]
            with self.lock:
                self.frames.append((command, data))
            self.handle(command, data)

    def handle(self, command, data):
        if command == 0x44:
            with self.lock:
                waiting = bool(self.log)
            self.answer(0x44, bytes([0, 0x10 if waiting else 0]))
        elif command == 0x4D:
            with self.lock:
                record = self.log.pop(0) if self.log else bytes(18)
            self.answer(0x38, record)
        else:
            self.answer(command)
