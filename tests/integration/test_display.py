"""The display in a real window on a virtual X server (Xvfb), and headless without one.

The window's pixels are read back from the X server with xwd and compared with the PNG
screenshot the display writes; keys are typed into the window with xdotool."""
import ctypes
import os
import queue
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

from harness import Terminal

TOOLS = all(shutil.which(t) for t in ("Xvfb", "xdotool", "xwd"))


def read_png(path):
    """(width, height, rows of (r, g, b)) of an 8-bit palette PNG without interlace."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    pos, chunks = 8, {}
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc, = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, kind
        chunks[kind] = chunks.get(kind, b"") + body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[b"IHDR"])
    assert (depth, colour, interlace) == (8, 3, 0)
    palette = chunks[b"PLTE"]
    raw = zlib.decompress(chunks[b"IDAT"])
    rows = []
    for y in range(height):
        line = raw[y * (width + 1):(y + 1) * (width + 1)]
        assert line[0] == 0, "only filter 0 is written"
        rows.append([tuple(palette[3 * i:3 * i + 3]) for i in line[1:]])
    return width, height, rows


def read_xwd(data):
    """(width, height, rows of (r, g, b)) of an xwd dump of a 24/32-bit TrueColor window."""
    fields = struct.unpack(">25I", data[:100])
    header_size, _, fmt, _, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14:17]
    ncolors = fields[19]
    assert fmt == 2 and bits_per_pixel == 32
    pixels = data[header_size + 12 * ncolors:]
    endian = "<" if byte_order == 0 else ">"

    def channel(v, mask):
        shift = (mask & -mask).bit_length() - 1
        return (v & mask) >> shift

    rows = []
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + 4 * width]
        values = struct.unpack(endian + "%dI" % width, line)
        rows.append([(channel(v, red_mask), channel(v, green_mask), channel(v, blue_mask))
                     for v in values])
    return width, height, rows


class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 24)]


def ask_window_to_close(display, window):
    """What a window manager sends when the user clicks a window's close button: the
    WM_DELETE_WINDOW client message, through the X library itself."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.c_void_p]
    x.XFlush.argtypes = x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(display.encode())
    assert dpy, "cannot open display %s" % display
    message = XClientMessage(type=33, send_event=1, display=dpy, window=int(window),
                             message_type=x.XInternAtom(dpy, b"WM_PROTOCOLS", 0), format=32)
    message.data[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    assert x.XSendEvent(dpy, int(window), 0, 0, ctypes.byref(message)) != 0
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(TOOLS, "Xvfb, xdotool and xwd are needed (scripts/deps.sh installs them)")
class Window(unittest.TestCase):
    def setUp(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24",
             "-nolisten", "tcp"], pass_fds=[write_end], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        self.assertTrue(number, "Xvfb did not start")
        self.addCleanup(self.stop_xvfb)
        self.tmp = tempfile.TemporaryDirectory(prefix="velt-display-")
        self.addCleanup(self.tmp.cleanup)
        self.env = dict(os.environ, DISPLAY=":" + number, VELT_SOUND="none",
                        VELT_SCREENSHOT=os.path.join(self.tmp.name, "shot.png"))
        self.env.pop("VELT_DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        # The desktop bus library that the window toolkit loads keeps buffers it never frees
        # and is unloaded before the leak check runs, so its leaks cannot be told apart by a
        # suppression. The leak check of the display's own code runs in the headless tests.
        self.env["ASAN_OPTIONS"] = ":".join(
            filter(None, [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))

    def stop_xvfb(self):
        self.xvfb.terminate()
        self.xvfb.wait(timeout=10)

    def x(self, *args, timeout=20):
        return subprocess.run(list(args), env=self.env, capture_output=True, check=True,
                              timeout=timeout).stdout

    @staticmethod
    def end(process):
        if process.poll() is None:
            process.kill()
        process.communicate()

    def window_of(self, process, term=None):
        """The first visible window of the process. A process that ends meanwhile fails at
        once; a failure tells what the process left behind, so that a run elsewhere can be
        read from its output alone."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and process.poll() is None:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                                    str(process.pid)],
                                   env=self.env, capture_output=True).stdout.split()
            if found:
                return found[0].decode()
            time.sleep(0.1)
        search = subprocess.run(["xdotool", "search", "--pid", str(process.pid)],
                                env=self.env, capture_output=True)
        hidden = search.stdout.split()
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env,
                              capture_output=True)
        # Where the process's threads stand (the window thread among them), when gdb is there.
        stacks = b""
        if shutil.which("gdb") and process.poll() is None:
            stacks = subprocess.run(["gdb", "-p", str(process.pid), "-batch", "-ex",
                                     "thread apply all bt 12"], capture_output=True,
                                    timeout=120).stdout[-8000:]
        log = term.read(term.env.get("VELT_LOG_FILE", "log.log")) if term else ""
        # What the display said of its window, wherever it is in the log, then the log's end.
        said = [line for line in log.splitlines() if "Desktop" in line or "Window" in line]
        log = "\n".join(said) + "\n...\n" + log[-6000:]
        self.fail("no visible window of process %d (exit code %s, windows not visible %r, "
                  "search said %r)\n%s\n%s\n%s"
                  % (process.pid, process.poll(), hidden, search.stderr[-500:],
                     (tree.stdout + tree.stderr)[-3000:].decode(errors="replace"),
                     stacks.decode(errors="replace"), log))

    def assert_window_shows_page(self, window, shot):
        """The window's pixels equal the screenshot's. A window that was mapped after its
        first paint shows the page once its expose message has been handled, and a page that
        changes is caught between two paints: allow for both."""
        deadline = time.monotonic() + 10
        while True:
            # The page may change (a running clock): the screenshot is read again each time.
            try:
                w, h, page = read_png(shot)
            except (AssertionError, struct.error, zlib.error, OSError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)  # caught while being rewritten
                continue
            xw, xh, shown = read_xwd(self.x("xwd", "-silent", "-id", window))
            self.assertEqual((xw, xh), (w, h))
            differing = sum(a != b for row_a, row_b in zip(page, shown)
                            for a, b in zip(row_a, row_b))
            if differing == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(differing, 0, "pixels differ between the window and its screenshot")
        return page

    def test_probe_window_shows_its_page_and_takes_keys(self):
        probe = subprocess.Popen([os.environ["VELT_DISPLAY_PROBE"]], env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(self.end, probe)
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: [lines.put(l.strip()) for l in probe.stdout],
                                  daemon=True)
        reader.start()

        def next_line():
            try:
                return lines.get(timeout=20)
            except queue.Empty:
                return "(nothing within 20 s)"

        self.assertEqual(next_line(), "READY 320x240 window")
        window = self.window_of(probe)
        page = self.assert_window_shows_page(window, self.env["VELT_SCREENSHOT"])
        # What was drawn: the blue box, the white background, the black frame.
        self.assertEqual(page[70][30], (0, 0, 255))
        self.assertEqual(page[50][300], (255, 255, 255))
        self.assertEqual(page[0][100], (0, 0, 0))
        self.assertIn((255, 0, 0), page[60])  # the top of the red circle
        self.x("xdotool", "windowfocus", "--sync", window)
        for key, code in (("F3", 15616), ("a", 65), ("Left", 19200), ("Return", 13),
                          ("Escape", 27)):
            self.x("xdotool", "key", "--delay", "50", key)
            self.assertEqual(next_line(), "KEY %d" % code, key)
        self.assertEqual(probe.wait(timeout=20), 0)
        reader.join(timeout=5)

    def test_term_opens_its_window_on_the_desktop(self):
        term = Terminal(env={k: v for k, v in self.env.items()
                             if k in ("DISPLAY", "VELT_SCREENSHOT", "ASAN_OPTIONS")})
        term.env.pop("VELT_DISPLAY", None)
        self.addCleanup(term.close)
        term.start()
        # The window may be replaced while the terminal sizes its display at start-up: take
        # the one that holds still at the terminal's size.
        deadline = time.monotonic() + 30
        while True:
            window = self.window_of(term.proc, term)
            geometry = subprocess.run(["xdotool", "getwindowgeometry", window], env=self.env,
                                      capture_output=True).stdout.decode()
            if "Geometry: 320x240" in geometry or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertIn("Geometry: 320x240", geometry)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.env["VELT_SCREENSHOT"]) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assert_window_shows_page(window, self.env["VELT_SCREENSHOT"])
        code, _, err = term.stop(signal.SIGTERM)
        self.assertEqual(code, 0, err)

    def geometry_of(self, window):
        return subprocess.run(["xdotool", "getwindowgeometry", window], env=self.env,
                              capture_output=True).stdout.decode()

    def assert_window_shows_page_scaled(self, window, shot, size, x0, y0, scale):
        """Each page pixel is a scale x scale square at (x0, y0) of a window of the given
        size, the rest black; the page (the screenshot) keeps its own size."""
        deadline = time.monotonic() + 10
        while True:
            try:
                w, h, page = read_png(shot)
            except (AssertionError, struct.error, zlib.error, OSError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
                continue
            self.assertEqual((w, h), (320, 240))
            xw, xh, shown = read_xwd(self.x("xwd", "-silent", "-id", window))
            self.assertEqual((xw, xh), size)
            wrong = sum(shown[y0 + scale * y + dy][x0 + scale * x + dx] != page[y][x]
                        for y in range(h) for x in range(w)
                        for dy in (0, scale - 1) for dx in (0, scale - 1))
            border = [shown[0][0], shown[xh - 1][xw - 1]] if (x0, y0) != (0, 0) else []
            if (wrong == 0 and all(c == (0, 0, 0) for c in border)) or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(wrong, 0, "the window does not show the page at scale %d" % scale)
        self.assertTrue(all(c == (0, 0, 0) for c in border), border)

    def test_the_window_shows_the_page_scaled_and_letterboxed_when_resized(self):
        env = {k: v for k, v in self.env.items()
               if k in ("DISPLAY", "VELT_SCREENSHOT", "ASAN_OPTIONS")}
        term = Terminal(env=env, files={"config.ini": "[CONFIG]\nSCALE=2\n"})
        term.env.pop("VELT_DISPLAY", None)
        self.addCleanup(term.close)
        term.start()
        deadline = time.monotonic() + 30
        while True:
            window = self.window_of(term.proc, term)
            if "Geometry: 640x480" in self.geometry_of(window) or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertIn("Geometry: 640x480", self.geometry_of(window))
        shot = self.env["VELT_SCREENSHOT"]
        deadline = time.monotonic() + 20
        while not os.path.exists(shot) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assert_window_shows_page_scaled(window, shot, (640, 480), 0, 0, 2)
        # The user makes it larger: the same page, centred, with black bars.
        self.x("xdotool", "windowsize", "--sync", window, "700", "500")
        self.assert_window_shows_page_scaled(window, shot, (700, 500), 30, 10, 2)
        code, _, err = term.stop(signal.SIGTERM)
        self.assertEqual(code, 0, err)

    def term_with_window(self, files=None):
        env = {k: v for k, v in self.env.items() if k in ("DISPLAY", "ASAN_OPTIONS")}
        env.update(VELT_LOG_LEVEL="6", VELT_LOG_FILE="term.log")
        term = Terminal(env=env, files=files)
        term.env.pop("VELT_DISPLAY", None)
        self.addCleanup(term.close)
        term.start()
        self.window_of(term.proc, term)
        self.assertTrue(term.wait_for("term.log", "CDize: Memory"), term.read("term.log"))
        return term

    def test_closing_the_window_stops_the_terminal_in_order(self):
        term = self.term_with_window()
        ask_window_to_close(self.env["DISPLAY"], self.window_of(term.proc, term))
        self.assertEqual(term.proc.wait(timeout=30), 0, term.read("term.log"))
        log = term.read("term.log")
        self.assertIn("Window closed: shutdown requested", log)
        self.assertIn("Close Timb", log)
        self.assertIn("CDize: Exit", log)

    def test_losing_the_x_server_leaves_a_headless_terminal_that_stops_in_order(self):
        port = free_port()
        term = self.term_with_window(files={"config.ini": "[TELNET]\nPORT=%d\n" % port})
        self.xvfb.kill()
        self.xvfb.wait(timeout=10)
        self.assertTrue(term.wait_for("term.log", "Desktop lost: display runs headless"),
                        term.read("term.log"))
        # Still at work: the monitor answers a new session.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            self.assertTrue(s.recv(64))
        self.assertIsNone(term.proc.poll())
        code, _, err = term.stop(signal.SIGTERM)
        self.assertEqual(code, 0, err)
        self.assertIn("CDize: Exit", term.read("term.log"))
        # The stop was clean: no unclean-stop alarm at the next start.
        os.remove(term.file("term.log"))
        term.env["VELT_DISPLAY"] = "none"
        term.start()
        self.assertTrue(term.wait_for("term.log", "CDize: Memory"), term.read("term.log"))
        code, _, _ = term.stop(signal.SIGTERM)
        self.assertEqual(code, 0)
        self.assertNotIn("Alarm code 1", term.read("term.log"))


class Headless(unittest.TestCase):
    def test_term_runs_without_a_desktop_and_writes_its_page(self):
        term = Terminal(env={"VELT_SCREENSHOT": "shot.png", "VELT_LOG_LEVEL": "6",
                             "VELT_LOG_FILE": "term.log"})
        self.addCleanup(term.close)
        term.env.pop("DISPLAY", None)
        term.start()
        self.assertTrue(term.wait_for("term.log", "Started"), term.read("term.log"))
        deadline = time.monotonic() + 20
        while not os.path.exists(term.file("shot.png")) and time.monotonic() < deadline:
            time.sleep(0.05)
        width, height, rows = read_png(term.file("shot.png"))
        self.assertEqual((width, height), (320, 240))
        code, _, err = term.stop(signal.SIGTERM)
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
