"""An RS485 station simulated on a pseudo-terminal: it speaks the bus's frame layer (preamble,
brackets, header, checksum high nibble first, acknowledgements with the sequence bit, repeats
marked by the retry bit) and the station commands the terminal sends ("Q", "?", "K96..",
"K95..", "K90"/"K91"/"K99", "K79", display texts), and sends badges, keys and its power-on."""
import threading
import time

import devsim

SEQUENCE, RETRY, BUSY = 1, 2, 4
# The checksum the terminal starts from; the station keeps what the terminal computed.
FIRMWARE_SEED = 0x52533438


def firmware_sum(content):
    """XOR of every whole little-endian 32-bit word of the file into the seed."""
    total = FIRMWARE_SEED
    for i in range(0, len(content) - len(content) % 4, 4):
        total ^= int.from_bytes(content[i:i + 4], "little")
    return total


def frame(destination, source, flags, data):
    body = b"(" + bytes([destination, source, flags]) + data + b")"
    x = 0
    for b in body:
        x ^= b
    return b"\x7f\x7f\x7f" + body + bytes([ord("A") + (x >> 4), ord("A") + (x & 15)]) + b"\x7f"


class Receiver:
    """Cuts frames out of the bytes the terminal writes; counts the ones it refuses."""

    def __init__(self):
        self.body = None  # between the brackets
        self.check = None  # the checksum characters, once ')' came
        self.bad = 0

    def feed(self, data):
        packets = []
        for b in data:
            if self.body is None:
                if b == ord("("):
                    self.body, self.check = bytearray(), None
            elif self.check is None:
                if b == ord(")"):
                    self.check = bytearray()
                else:
                    self.body.append(b)
            else:
                self.check.append(b)
                if len(self.check) == 2:
                    packets += self.finish()
        return packets

    def finish(self):
        body, check = bytes(self.body), bytes(self.check)
        self.body = self.check = None
        x = ord("(") ^ ord(")")
        for b in body:
            x ^= b
        if check != bytes([ord("A") + (x >> 4), ord("A") + (x & 15)]) or not 4 <= len(body) <= 132:
            self.bad += 1
            return []
        return [(body[0], body[1], body[2], body[3:])]


class Station(devsim.Device):
    """A station at address, for the terminal at terminal. saved is the firmware checksum it
    reports; version its answer to "?"."""

    def __init__(self, address=0x81, terminal=0, saved=0, version=b"H0105"):
        self.address = address
        self.terminal = terminal
        self.saved = saved
        self.version = version
        self.rx = Receiver()
        # Texts of the requests taken (repeats dropped), in order.
        self.requests = []
        self.display = []
        self.firmware = []
        self.downloads = 0
        self.repeats = 0
        self.last_flags = 0
        self.outbox = []
        self.sending = None  # (flags, data, tries, deadline) awaiting the terminal's 'Y'
        self.sequence = 0
        self.delivered = 0
        self.out_lock = threading.Lock()
        super().__init__()

    # The station's own packets go one at a time and are repeated until acknowledged.
    def send(self, data):
        with self.out_lock:
            self.outbox.append(data)
        self.pump()

    def present(self, text):
        self.send(text.encode())

    def present_damaged(self, text):
        """A badge frame with its checksum off by one, sent once: the terminal must drop it."""
        self.sequence ^= SEQUENCE
        good = frame(self.terminal, self.address, self.sequence, text.encode())
        self.write(good[:-2] + bytes([good[-2] ^ 1]) + good[-1:])

    def key(self, keys):
        self.send(b"P" + keys.encode())

    def power_on(self):
        self.send(b"O")

    def pump(self):
        with self.out_lock:
            now = time.monotonic()
            if self.sending is None and self.outbox:
                self.sequence ^= SEQUENCE
                self.sending = [self.sequence, self.outbox.pop(0), 0, 0.0]
            if self.sending is None or now < self.sending[3]:
                return
            flags, data, tries, _ = self.sending
            if tries >= 10:
                self.fault("terminal never acknowledged %r" % data)
                self.sending = None
                return
            self.sending[2] += 1
            self.sending[3] = now + 0.3
            self.write(frame(self.terminal, self.address, flags | (RETRY if tries else 0), data))

    def idle(self):
        self.pump()

    def feed(self, data):
        for destination, source, flags, text in self.rx.feed(data):
            if destination != self.address:
                continue
            if source != self.terminal:
                self.fault("frame from %d" % source)
            if flags & ~(SEQUENCE | RETRY | BUSY):
                self.fault("flags %02x" % flags)
            if text in (b"Y", b"W"):
                with self.out_lock:
                    if self.sending and (flags & SEQUENCE) == self.sending[0]:
                        self.sending = None
                        if text == b"Y":
                            self.delivered += 1
                continue
            self.write(frame(self.terminal, self.address, flags, b"Y"))
            if flags & RETRY and (flags & SEQUENCE) == (self.last_flags & SEQUENCE):
                self.repeats += 1
                continue
            self.last_flags = flags
            self.take(text)
        self.pump()

    def take(self, text):
        self.requests.append(text)
        if text == b"?":
            self.send(self.version)
        elif text == b"K960004":
            self.send(b"K960004%08X" % self.saved)
        elif text.startswith(b"K950004"):
            self.saved = int(text[7:15], 16)
        elif text == b"K90":
            self.firmware = []
        elif text.startswith(b"K91"):
            self.firmware.append(text[3:])
        elif text == b"K99":
            self.downloads += 1
        elif text.startswith(b"K82"):
            self.display.append(text)
        elif text == b"Q" or text.startswith(b"K79"):
            pass
        else:
            self.fault("unknown request %r" % text)
