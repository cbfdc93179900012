"""A GSM modem simulated on a pseudo-terminal: it speaks the AT dialogue in text mode, keeps
stored messages that the terminal lists, reads and deletes, and takes the messages it sends.
Every command it does not know is a fault the test reports."""
import os
import sys

# Appended: a test module of that folder must not hide one of this folder by its name.
sys.path.append(os.path.join(os.path.dirname(__file__), "..", "readers"))
import devsim  # noqa: E402

HEADER = b'"REC UNREAD","%s",,"06/03/03,09:05:07+04"'


class GsmModem(devsim.Device):
    def __init__(self, model=b"GM29", capabilities=b"+CGSM,+FCLASS"):
        self.model = model
        self.capabilities = capabilities
        self.echo = True
        self.messages = {}  # index -> (sender, text)
        self.deleted = []
        self.commands = []
        self.sent = []  # (number, text) of every message the terminal sent
        # Numbers whose messages the network refuses.
        self.refused_prefix = b"+00"
        self.pending = b""
        self.sending_to = None
        super().__init__()

    def store(self, index, sender, text):
        with self.lock:
            self.messages[index] = (sender, text)

    def answer(self, text):
        self.write(b"\r\n" + text + b"\r\n")

    def feed(self, data):
        self.pending += data
        while True:
            if self.sending_to is not None:
                end = self.pending.find(b"\x1a")
                if end < 0:
                    return
                text, self.pending = self.pending[:end], self.pending[end + 1:]
                # The line feed after the command's carriage return is not part of the text.
                self.finish_send(text[1:] if text.startswith(b"\n") else text)
                continue
            end = self.pending.find(b"\r")
            if end < 0:
                return
            line, self.pending = self.pending[:end].lstrip(b"\n"), self.pending[end + 1:]
            if not line:
                continue
            if self.echo:
                self.write(line + b"\r\n")
            self.command(line)

    def finish_send(self, text):
        number, self.sending_to = self.sending_to, None
        if number.startswith(self.refused_prefix):
            self.answer(b"+CMS ERROR: 500")
            return
        with self.lock:
            self.sent.append((number, text))
        self.answer(b"+CMGS: %d\r\n\r\nOK" % len(self.sent))

    def command(self, line):
        with self.lock:
            self.commands.append(line)
        fixed = {
            b"AT+GCAP=?": b"OK",
            b"AT+GCAP": b"+GCAP: " + self.capabilities + b"\r\n\r\nOK",
            b"AT+CMGF=1": b"OK",
            b"AT+GMM": self.model + b"\r\n\r\nOK",
            b"AT+COPS?": b'+COPS: 0,0,"I TIM"\r\n\r\nOK',
            b"AT+CSQ": b"+CSQ: 17,99\r\n\r\nOK",
            b'AT+CPMS="SM","SM","SM"': b"+CPMS: 1,20,1,20,1,20\r\n\r\nOK",
            b"AT+CNMI=3,0": b"OK",
        }
        if line.startswith(b"ATE0"):
            self.echo = False
            self.answer(b"OK")
        elif line in fixed:
            self.answer(fixed[line])
        elif line == b'AT+CMGL="ALL"':
            with self.lock:
                listing = b"".join(b"+CMGL: %d,%s\r\n%s\r\n" % (i, HEADER % s, t)
                                   for i, (s, t) in sorted(self.messages.items()))
            self.answer(listing + b"\r\nOK" if listing else b"OK")
        elif line.startswith(b"AT+CMGR=") or line.startswith(b"AT+CMGD="):
            index = int(line[8:])
            with self.lock:
                message = self.messages.get(index)
                if message and line.startswith(b"AT+CMGD="):
                    del self.messages[index]
                    self.deleted.append(index)
            if message is None:
                self.answer(b"+CMS ERROR: 321")
            elif line.startswith(b"AT+CMGR="):
                self.answer(b"+CMGR: %s\r\n%s\r\n\r\nOK" % (HEADER % message[0], message[1]))
            else:
                self.answer(b"OK")
        elif line.startswith(b'AT+CMGS="') and line.endswith(b'"'):
            number = line[9:-1]
            if b'"' in number:
                self.fault("number with a quote: %r" % line)
            self.sending_to = number
            self.write(b"\r\n> ")
        else:
            self.fault("unknown command %r" % line)
            self.answer(b"ERROR")
