"""The host library from Python through ctypes (standard library only).

    with clocklink.Terminal("192.168.1.20", 16, 1) as term:
        print(term.version())
        for punch in term.punches():
            print(punch)

Zero-loss collection takes each punch, stores it durably, and only then confirms it:

    with clocklink.Terminal("192.168.1.20", 16, 1) as term:
        new, repeats = clocklink.collect_to_sqlite(term, "punches.db")

The library is found through CLOCKLINK_LIBRARY, else as libclocklink.so on the loader's path.
"""
import ctypes
import datetime
import os
import sqlite3
import time

ANSWER_SIZE = 512
PUNCH_SIZE = 512
CONFIG_SIZE = 256
XDATA_SIZE = 129

ERRORS = {
    -2: "no free entry in the handle table",
    -3: "handle outside 0 to 99",
    -4: "handle not open",
    -5: "the socket layer cannot be started",
    -6: "the socket cannot be created or connected",
    -7: "not a dotted IPv4 address",
    -8: "the command cannot be sent",
    -9: "receive error",
    -10: "no matching answer after 10 attempts",
    -11: "argument refused; nothing was sent",
    -12: "answer too short for its format; not confirmed",
    -13: "no punch taken on the handle waits for its confirmation",
}

_I, _S, _B = ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p
_SIGNATURES = {
    "TermOpen": (_S, _I, _I),
    "TermClose": (_I,),
    "TermSendCmd": (_I, _S, _B, _S),
    "TermGetTimb": (_I, _B),
    "TermTakeTimb": (_I, _B),
    "TermConfirmTimb": (_I,),
    "TermRecovery": (_I, _S),
    "TermAddList": (_I, _S),
    "TermDeleteList": (_I,),
    "TermSendTime": (_I, _S),
    "TermSetConfig": (_I, _S, _S, _S),
    "TermGetConfig": (_I, _S, _S, _B),
    "TermXdataClear": (_I, _I),
    "TermXdataDelete": (_I, _I, _S),
    "TermXdataInsert": (_I, _I, _S, _S),
    "TermXdataSearch": (_I, _I, _S, _B),
    "TermReload": (_I,),
    "TermStatus": (_I,),
    "TermGetSoftwareVersion": (_I, _B),
    "ClocklinkVersion": (),
    "TermElapsed": (),
    "TermStartDebug": (_S,),
    "TermStopDebug": (),
}


class ClocklinkError(Exception):
    def __init__(self, what, code):
        super().__init__("%s: %s (%d)" % (what, ERRORS.get(code, "unknown error"), code))
        self.code = code


def load(path=None):
    lib = ctypes.CDLL(path or os.environ.get("CLOCKLINK_LIBRARY") or "libclocklink.so")
    for name, arguments in _SIGNATURES.items():
        function = getattr(lib, name)
        function.argtypes = list(arguments)
        function.restype = _I
    return lib


_library = None


def library():
    global _library
    if _library is None:
        _library = load()
    return _library


def _text(value):
    return value.encode("latin-1") if isinstance(value, str) else bytes(value)


def _checked(what, result):
    if result < 0:
        raise ClocklinkError(what, result)
    return result


def version():
    return library().ClocklinkVersion()


def elapsed():
    """Milliseconds the last command took, from its first send to its answer."""
    return library().TermElapsed()


def start_debug(path):
    library().TermStartDebug(_text(os.fspath(path)))


def stop_debug():
    library().TermStopDebug()


class Terminal:
    """One open handle. Every method raises ClocklinkError on a negative result."""

    def __init__(self, address, port, ident, lib=None):
        self.lib = lib or library()
        self.name = "%s:%d/%d" % (address, port, ident)
        self.handle = _checked("open %s:%d" % (address, port),
                               self.lib.TermOpen(_text(address), port, ident))

    def close(self):
        if self.handle is not None:
            self.lib.TermClose(self.handle)
            self.handle = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def _done(self, what, result):
        return _checked(what, result)

    def send(self, command, expected=""):
        """(answer letter, payload) of any command."""
        buffer = ctypes.create_string_buffer(ANSWER_SIZE)
        _checked("send", self.lib.TermSendCmd(self.handle, _text(command), buffer,
                                              _text(expected)))
        return buffer.value[:1].decode("latin-1"), buffer.value[1:].decode("latin-1")

    def status(self):
        """True when the terminal answers as it should."""
        return _checked("status", self.lib.TermStatus(self.handle)) == 0

    def version(self):
        buffer = ctypes.create_string_buffer(ANSWER_SIZE)
        _checked("version", self.lib.TermGetSoftwareVersion(self.handle, buffer))
        return buffer.value[1:].decode("latin-1")

    def punch(self):
        """The oldest waiting punch, confirmed, or None when none waits."""
        buffer = ctypes.create_string_buffer(PUNCH_SIZE)
        if _checked("punch", self.lib.TermGetTimb(self.handle, buffer)) == 0:
            return None
        return buffer.value.decode("latin-1")

    def punches(self):
        while True:
            punch = self.punch()
            if punch is None:
                return
            yield punch

    def take(self):
        """The oldest waiting punch, not confirmed yet, or None when none waits. The terminal
        sends it again until confirm() is called (within about 30 s)."""
        buffer = ctypes.create_string_buffer(PUNCH_SIZE)
        if _checked("take", self.lib.TermTakeTimb(self.handle, buffer)) == 0:
            return None
        return buffer.value.decode("latin-1")

    def confirm(self):
        """Confirms the punch last taken: call it once the punch is stored for good."""
        _checked("confirm", self.lib.TermConfirmTimb(self.handle))

    def collect(self, store, limit=None):
        """Takes every waiting punch and calls store(punch) for each; a punch is confirmed
        only after store returned, so store must keep it durably before it returns and must
        recognise a punch it kept already (the terminal sends a punch again when the host
        stopped before confirming it). Returns the number of punches taken."""
        count = 0
        while limit is None or count < limit:
            punch = self.take()
            if punch is None:
                break
            store(punch)
            self.confirm()
            count += 1
        return count

    def recovery(self, yymmddhhmm):
        return self._done("recovery", self.lib.TermRecovery(self.handle, _text(yymmddhhmm)))

    def add_badge(self, record):
        return self._done("add badge", self.lib.TermAddList(self.handle, _text(record)))

    def delete_badges(self):
        return self._done("delete badges", self.lib.TermDeleteList(self.handle))

    def send_time(self, yymmddhhmmss=None):
        text = yymmddhhmmss or time.strftime("%y%m%d%H%M%S")
        return self._done("send time", self.lib.TermSendTime(self.handle, _text(text)))

    def set_config(self, section, key, value):
        return self._done("set %s:%s" % (section, key),
                          self.lib.TermSetConfig(self.handle, _text(section), _text(key),
                                                 _text(value)))

    def get_config(self, section, key):
        buffer = ctypes.create_string_buffer(CONFIG_SIZE)
        _checked("get %s:%s" % (section, key),
                 self.lib.TermGetConfig(self.handle, _text(section), _text(key), buffer))
        return buffer.value.decode("latin-1")

    def xdata_clear(self, table):
        return self._done("xdata clear", self.lib.TermXdataClear(self.handle, table))

    def xdata_delete(self, table, key):
        return self._done("xdata delete", self.lib.TermXdataDelete(self.handle, table,
                                                                    _text(key)))

    def xdata_insert(self, table, key, value):
        return self._done("xdata insert", self.lib.TermXdataInsert(self.handle, table,
                                                                    _text(key), _text(value)))

    def xdata_search(self, table, key):
        """The value, padded with spaces to 128 characters as the terminal sends it."""
        buffer = ctypes.create_string_buffer(XDATA_SIZE)
        _checked("xdata search", self.lib.TermXdataSearch(self.handle, table, _text(key),
                                                          buffer))
        return buffer.value.decode("latin-1")

    def reload(self):
        return self._done("reload", self.lib.TermReload(self.handle))


# The table clocktool collect writes too: one row per punch and terminal; a punch that comes
# again (after a host or terminal crash) adds to its row's repeats.
SCHEMA = """CREATE TABLE IF NOT EXISTS punches (
    id INTEGER PRIMARY KEY,
    terminal TEXT NOT NULL,
    punch TEXT NOT NULL,
    collected TEXT NOT NULL,
    repeats INTEGER NOT NULL DEFAULT 0,
    UNIQUE (terminal, punch))"""


def open_database(path):
    """An SQLite connection on path with the punches table, committing durably."""
    db = sqlite3.connect(path, timeout=30, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute(SCHEMA)
    return db


def store_punch(db, terminal, punch):
    """Stores one punch in its own transaction, committed before this returns; True when it
    was new, False when the terminal's row had it already (its repeats counted)."""
    collected = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    db.execute("BEGIN IMMEDIATE")
    try:
        new = db.execute("INSERT OR IGNORE INTO punches (terminal, punch, collected) "
                         "VALUES (?, ?, ?)", (terminal, punch, collected)).rowcount == 1
        if not new:
            db.execute("UPDATE punches SET repeats = repeats + 1 WHERE terminal = ? AND "
                       "punch = ?", (terminal, punch))
        db.execute("COMMIT")
    except BaseException:
        db.execute("ROLLBACK")
        raise
    return new


def collect_to_sqlite(term, path, name=None, limit=None):
    """Collects every waiting punch of term (a Terminal) into the SQLite file path, each
    committed before it is confirmed. name identifies the terminal in the table (default
    "address:port/id"). Returns (new punches, repeats recognised)."""
    name = name or term.name
    counts = [0, 0]
    db = open_database(path)
    try:
        def store(punch):
            counts[0 if store_punch(db, name, punch) else 1] += 1
        term.collect(store, limit)
    finally:
        db.close()
    return counts[0], counts[1]
