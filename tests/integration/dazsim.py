"""A DAZ485 line simulated on a pseudo-terminal: several devices behind one port, each with its
program and configuration memories, its program (loader, loader updater, application) and the
commands of the line protocol. Requests are checked as a device would (CRC, length, download
mode before any program write); what a device would refuse is recorded as a fault."""
import binascii
import threading

import devsim

IDLE, START = 0x7F, ord("$")
SEQUENCE, REPEATED, ANSWER = 1, 2, 4
LOADER, UPDATER, APPLICATION, DIAGNOSTICS = 0, 1, 2, 3
LOADER_START, APP_START = 0x100, 0xC00


def crc_ccitt(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def answer_frame(number, flags, payload):
    body = bytes([number, flags, len(payload)]) + bytes(payload)
    crc = crc_ccitt(body)
    return b"$" + body + bytes([crc >> 8, crc & 0xFF])


def image(n, family=0, type_=0, version=0, fill=1):
    """An image of N bytes and its CRC-16/XMODEM, the header at 128."""
    data = bytearray((i * 7 + fill) & 0xFF for i in range(n))
    data[128:134] = bytes([n >> 8, n & 0xFF, 0, family, type_, version])
    crc = binascii.crc_hqx(bytes(data), 0)
    return bytes(data) + bytes([crc >> 8, crc & 0xFF])


def to_hex(data, start):
    lines = []
    for i in range(0, len(data), 16):
        chunk = data[i:i + 16]
        address = start + i
        record = bytes([len(chunk), address >> 8, address & 0xFF, 0]) + chunk
        lines.append(":" + (record + bytes([(-sum(record)) & 0xFF])).hex().upper())
    lines.append(":00000001FF")
    return ("\r\n".join(lines) + "\r\n").encode()


class Device:
    """One device: its memories and the program that runs in it."""

    def __init__(self, number, family, type_, version, serial=0x1000, protocol=APPLICATION,
                 app=None, loader=None, answers=True):
        self.number = number
        self.program = bytearray(8192)
        self.config = bytearray(64)
        self.config[0:2] = b"\x69\x45"
        self.config[4:7] = bytes([family, type_, version])
        self.config[10:14] = serial.to_bytes(4, "big")
        self.program[0x80:0x82] = b"\xff\xff"
        if app is not None:
            self.program[APP_START:APP_START + len(app)] = app
        if loader is not None:
            self.program[LOADER_START:LOADER_START + len(loader)] = loader
        self.protocol = protocol
        self.answers = answers
        self.download_mode = False
        self.written = set()  # areas written in download mode: "loader", "app"
        self.last = None  # (sequence, answer) of the last request executed
        self.commands = []  # command bytes executed, in order
        self.badges = []
        self.outputs = []
        self.inputs = None  # an input/output module's input byte
        self.polled = None  # the last function poll's payload
        self.accepted = 0
        self.resets = 0

    def config32(self, at):
        return int.from_bytes(self.config[at:at + 4], "big")

    def area_image(self, start):
        n = self.program[start + 128] << 8 | self.program[start + 129]
        return n, bytes(self.program[start:start + n + 2])

    def valid(self, start):
        n, data = self.area_image(start)
        return 134 < n < 0x1200 and binascii.crc_hqx(data[:n], 0) == int.from_bytes(
            data[n:n + 2], "big")

    def reset(self):
        self.resets += 1
        self.download_mode = False
        if "loader" in self.written:
            # The updater's work is done: it leaves the application area empty.
            self.program[APP_START:APP_START + 0x1200] = bytes(0x1200)
        self.written.clear()
        if self.program[0x80:0x82] == b"\x00\x00":
            self.protocol = LOADER
            self.program[0x80:0x82] = b"\xff\xff"
        elif self.valid(APP_START):
            fam = self.program[APP_START + 131]
            self.protocol = UPDATER if fam == 0 else APPLICATION
        else:
            self.protocol = LOADER

    def execute(self, payload, fault):
        c = payload[0]
        self.commands.append(c)
        args = payload[1:]
        if c == 0:
            return [0, 0x55]
        if c == 1:
            return [1]
        if c == 2:
            return [2, self.protocol]
        if c == 3:
            self.download_mode = True
            return [3]
        if c == 4:
            at, n = args[0] << 8 | args[1], args[2]
            if not self.download_mode or n != len(args) - 3 or n > 32:
                fault("ID%02X write without download mode or bad length" % self.number)
                return None
            self.program[at:at + n] = args[3:]
            self.written.add("loader" if at < APP_START else "app")
            return [4]
        if c == 6:
            self.program[args[0] << 8 | args[1]] = args[2]
            return [6]
        if c == 7:
            return [7, self.program[args[0] << 8 | args[1]]]
        if c == 8:
            self.config[args[0] << 8 | args[1]] = args[2]
            return [8]
        if c == 9:
            return [9, self.config[args[0] << 8 | args[1]]]
        if c == 10:
            self.clock = int.from_bytes(args[:4], "big")
            return [10]
        if c in (11, 12):
            return [c] + list((1234567).to_bytes(4, "big"))
        if c == ord("O"):
            self.accepted += 1
            return [c]
        if c == ord("P"):
            self.polled = bytes(payload)
            if self.inputs is not None:
                return [c, self.inputs]
            if self.badges:
                return [c] + list(self.badges.pop(0))
            return [c]
        if c >= ord("Q"):
            self.outputs.append(bytes(payload))
            return [c]
        fault("ID%02X unknown command %02X" % (self.number, c))
        return None


class Line(devsim.Device):
    """The devices of one line behind a pseudo-terminal."""

    def __init__(self, devices):
        self.devices = {d.number: d for d in devices}
        self.buffer = bytearray()
        self.dlock = threading.Lock()
        super().__init__()

    def feed(self, data):
        with self.dlock:
            self.buffer += data
            while True:
                while self.buffer and self.buffer[0] != START:
                    del self.buffer[0]
                if len(self.buffer) < 4 or len(self.buffer) < self.buffer[3] + 6:
                    return
                n = self.buffer[3] + 6
                frame, self.buffer = bytes(self.buffer[:n]), self.buffer[n:]
                self.take(frame)

    def take(self, frame):
        body, crc = frame[1:-2], int.from_bytes(frame[-2:], "big")
        if crc_ccitt(body) != crc or body[2] == 0:
            self.fault("bad request frame %s" % frame.hex())
            return
        number, flags, payload = body[0], body[1], body[3:]
        device = self.devices.get(number)
        if device is None or not device.answers:
            return
        sequence = flags & SEQUENCE
        if flags & REPEATED and device.last is not None and device.last[0] == sequence:
            self.write(device.last[1])
            return
        result = device.execute(payload, self.fault)
        if result is None:
            return
        answer = answer_frame(number, ANSWER | sequence, result)
        device.last = (sequence, answer)
        self.write(answer)
        if payload[0] == 1:
            device.reset()
