"""Helpers of the desktop program's tests, run inside a rig (app/tests/rig): start the program,
find its windows and read their X properties, close a window as a window manager would, and drive
its pages through WebKitGTK's WebDriver."""
import base64
import contextlib
import ctypes
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


def wait_for(what, check, timeout_s=60.0):
    """Polls `check` until it returns something true; generous, for a loaded machine."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


class Program:
    """The program under test, its standard error in a file; no model is found or downloaded."""

    def __init__(self, binary, *args, config=None, env=None):
        self.dir = tempfile.mkdtemp(prefix="quorvel-test-", dir=os.environ.get("QUORVEL_RIG_DIR"))
        models = os.path.join(self.dir, "models")
        os.makedirs(models)
        env = {**os.environ, "TAMSIK_MODEL_DIR": models, **(env or {})}
        if config is not None:
            env["TAMSIK_CONFIG"] = os.path.join(self.dir, "config.json")
            with open(env["TAMSIK_CONFIG"], "w") as f:
                json.dump(config, f)
        for name in ("QUORVEL_MODEL_URL", "QUORVEL_MODEL_SHA256"):
            env.pop(name, None)
        self.log_path = os.path.join(self.dir, "quorvel.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([binary, *args], env=env, stdout=log, stderr=subprocess.STDOUT)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def alive(self):
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout_s=30):
        if self.alive():
            self.proc.send_signal(sig)
        return self.proc.wait(timeout=timeout_s)


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, check=False).stdout


def window_id(title):
    """The program's window (one with a window role) named exactly `title`, or None; GTK's own
    helper windows carry the application's name too."""
    for line in run("xwininfo", "-root", "-tree").splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "(.*)":', line)
        if m and m.group(2) == title:
            win = int(m.group(1), 16)
            if "WM_WINDOW_ROLE(STRING)" in xprop(win, "WM_WINDOW_ROLE"):
                return win
    return None


def geometry(win):
    """xwininfo's fields of a window: width, height, depth, absolute x and y, map state."""
    out = run("xwininfo", "-id", hex(win))
    fields = {}
    for key, name in (("width", "Width"), ("height", "Height"), ("depth", "Depth"),
                      ("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y")):
        fields[key] = int(re.search(rf"{name}:\s+(-?\d+)", out).group(1))
    fields["map_state"] = re.search(r"Map State:\s+(\w+)", out).group(1)
    return fields


def xprop(win, prop):
    return run("xprop", "-id", hex(win), prop)


def work_area():
    values = re.findall(r"\d+", run("xprop", "-root", "_NET_WORKAREA").split("=", 1)[1])
    return tuple(int(v) for v in values[:4])


class _Display:
    """A bare Xlib connection for what the command-line tools cannot do."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XInternAtom.restype = ctypes.c_ulong
        self.x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.x11.XOpenDisplay(None)
        assert self.dpy, "cannot open the display"

    def atom(self, name):
        return self.x11.XInternAtom(self.dpy, name.encode(), 0)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def close_window(win):
    """Asks the window to close (WM_DELETE_WINDOW), as the close button of its title bar does."""
    d = _Display()
    try:
        event = _ClientMessage(type=33, send_event=1, window=win, message_type=d.atom("WM_PROTOCOLS"), format=32)
        event.data[0] = d.atom("WM_DELETE_WINDOW")
        event.data[1] = 0  # CurrentTime
        d.x11.XSendEvent(d.dpy, win, 0, 0, ctypes.byref(event))
        d.x11.XFlush(d.dpy)
    finally:
        d.close()


def _shape_rectangles(win, kind):
    d = _Display()
    try:
        xext = ctypes.CDLL("libXext.so.6")
        xext.XShapeGetRectangles.restype = ctypes.c_void_p
        xext.XShapeGetRectangles.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                             ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
        count, ordering = ctypes.c_int(-1), ctypes.c_int(0)
        rects = xext.XShapeGetRectangles(d.dpy, win, kind, ctypes.byref(count), ctypes.byref(ordering))
        if rects:
            d.x11.XFree.argtypes = [ctypes.c_void_p]
            d.x11.XFree(rects)
        return count.value
    finally:
        d.close()


def has_input_focus(win):
    """Whether X gives the keyboard to `win` or a window inside it (GTK focuses a child of its own)."""
    d = _Display()
    try:
        x11 = d.x11
        x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int)]
        x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p),
                                   ctypes.POINTER(ctypes.c_uint)]
        x11.XFree.argtypes = [ctypes.c_void_p]
        focus, revert = ctypes.c_ulong(), ctypes.c_int()
        x11.XGetInputFocus(d.dpy, ctypes.byref(focus), ctypes.byref(revert))
        current = focus.value
        while current > 1:  # 0 is None, 1 PointerRoot
            if current == win:
                return True
            root, parent, children, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p(), ctypes.c_uint()
            if not x11.XQueryTree(d.dpy, current, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                                  ctypes.byref(count)):
                return False
            if children.value:
                x11.XFree(children)
            current = parent.value if current != root.value else 0
        return False
    finally:
        d.close()


def input_shape_rectangles(win):
    """The number of rectangles of the window's input shape (0: clicks pass through)."""
    return _shape_rectangles(win, 2)  # ShapeInput


def bounding_shape_rectangles(win):
    """The number of rectangles of the window's bounding shape (1 for a window without one)."""
    return _shape_rectangles(win, 0)  # ShapeBounding


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class ScreenReader:
    """Pictures of part of the screen as fast as the display gives them, one request each (`import`
    takes longer than several frames of an animation); closed when the block ends."""

    def __init__(self):
        self.d = _Display()
        x11 = self.d.x11
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.POINTER(_XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XFree.argtypes = [ctypes.c_void_p]
        self.root = x11.XDefaultRootWindow(self.d.dpy)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.d.close()

    def read(self, x, y, width, height):
        """The screen's pixels from (x, y), `width` by `height`, as rows of (r, g, b)."""
        image = self.d.x11.XGetImage(self.d.dpy, self.root, x, y, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        assert image, "the display gave no picture"
        try:
            im = image.contents
            # The rig's 24-bit screen: 32 bits a pixel, blue first.
            assert im.bits_per_pixel == 32 and im.byte_order == 0, (im.bits_per_pixel, im.byte_order)
            raw = ctypes.string_at(im.data, im.bytes_per_line * height)
            stride = im.bytes_per_line
        finally:
            self.d.x11.XFree(image.contents.data)
            self.d.x11.XFree(image)
        return [[(raw[r * stride + c * 4 + 2], raw[r * stride + c * 4 + 1], raw[r * stride + c * 4])
                 for c in range(width)] for r in range(height)]


class _Desktop:
    """A window of the desktop type (window managers keep it below the others, undecorated) that
    covers the screen in one colour; it stays until closed."""

    def __init__(self, rgb):
        self.d = _Display()
        x11 = self.d.x11
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XDisplayWidth.argtypes = x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCreateSimpleWindow.restype = ctypes.c_ulong
        x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                            ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                            ctypes.c_ulong]
        x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                        ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        x11.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        pixel = rgb[0] << 16 | rgb[1] << 8 | rgb[2]  # the 24-bit TrueColor default visual
        width, height = x11.XDisplayWidth(self.d.dpy, 0), x11.XDisplayHeight(self.d.dpy, 0)
        self.win = x11.XCreateSimpleWindow(self.d.dpy, x11.XDefaultRootWindow(self.d.dpy), 0, 0, width, height, 0,
                                           pixel, pixel)
        kind = (ctypes.c_ulong * 1)(self.d.atom("_NET_WM_WINDOW_TYPE_DESKTOP"))
        x11.XChangeProperty(self.d.dpy, self.win, self.d.atom("_NET_WM_WINDOW_TYPE"), 4, 32, 0, kind, 1)  # ATOM
        x11.XMapWindow(self.d.dpy, self.win)
        x11.XSync(self.d.dpy, 0)

    def close(self):
        self.d.close()


def solid_desktop(rgb):
    """Covers the screen with a desktop window of the colour (r, g, b) and waits until it shows."""
    desktop = _Desktop(rgb)
    wait_for("the desktop window", lambda: geometry(desktop.win)["map_state"] == "IsViewable")
    return desktop


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None
        self.capabilities = {}

    def call(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        url = self.base + (f"/session/{self.session}" if self.session else "") + path
        req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            return {"webdriver_error": json.loads(e.read())["value"]}

    def start(self, binary):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary,
                                                                              "args": ["--automation"]}}}}
        value = self.call("POST", "/session", caps)
        assert "sessionId" in value, value
        self.session = value["sessionId"]
        self.capabilities = value.get("capabilities", {})

    def script(self, source, *args):
        """Runs `source` as an async script; it ends by calling done(result)."""
        body = f"const done = arguments[arguments.length - 1];\n{source}"
        return self.call("POST", "/execute/async", {"script": body, "args": list(args)})


@contextlib.contextmanager
def webdriver_session(binary, env, log_path):
    """A WebDriver session driving `binary`, which the driver starts with the rig's environment and
    `env` over it; the output of both goes to `log_path`. The session is closed when the block
    ends without an error, and the driver always stopped."""
    port = free_port()
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"], stdout=log,
                                stderr=subprocess.STDOUT, env={**os.environ, **env})
    driver = Driver(port)
    started = []
    try:
        wait_for("the WebDriver", lambda: driver_ready(driver))
        driver.start(binary)
        started = descendants(proc.pid)
        yield driver
        driver.call("DELETE", "")
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        # The driver ends the program after it has answered, and not at all when it is stopped
        # first; a program left behind would keep the hot key from the next one.
        _end(started)


def descendants(pid):
    """The processes below `pid`, children first."""
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid="], capture_output=True, text=True, check=True).stdout
    children = {}
    for line in out.splitlines():
        child, parent = (int(v) for v in line.split())
        children.setdefault(parent, []).append(child)
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def _running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


def _end(pids):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            if _running(pid):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, sig)
        deadline = time.monotonic() + 10
        while any(_running(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.05)


def screenshot(driver, out, name):
    """Saves the view as OUT/name.png once its transitions have ended (endless animations, such
    as a spinner, are not waited for)."""
    wait_for("the transitions to end", lambda: driver.script(
        'done(document.getAnimations().filter((a) => a.playState === "running" && a.effect.getTiming().iterations'
        ' !== Infinity).length === 0);'))
    with open(os.path.join(out, f"{name}.png"), "wb") as f:
        f.write(base64.b64decode(driver.call("GET", "/screenshot")))


def driver_ready(driver):
    """Whether the WebDriver at `driver` answers and takes a session."""
    try:
        return driver.call("GET", "/status", timeout=5).get("ready")
    except OSError:
        return False


def _root_key(d, keysym):
    """The keycode of `keysym` and the root window, on the connection `d`."""
    d.x11.XStringToKeysym.restype = ctypes.c_ulong
    d.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    d.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    d.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    d.x11.XDefaultRootWindow.restype = ctypes.c_ulong
    d.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    d.x11.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int,
                               ctypes.c_int, ctypes.c_int]
    d.x11.XUngrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong]
    d.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    return d.x11.XKeysymToKeycode(d.dpy, d.x11.XStringToKeysym(keysym.encode())), d.x11.XDefaultRootWindow(d.dpy)


def grab_key(keysym):
    """Another client's passive grab of the key `keysym` (alone) on the root window, held until the
    returned connection is closed."""
    d = _Display()
    code, root = _root_key(d, keysym)
    d.x11.XGrabKey(d.dpy, code, 0, root, 0, 1, 1)  # GrabModeAsync
    d.x11.XSync(d.dpy, 0)
    return d


_XErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


def key_is_free(keysym):
    """Whether no client holds the key `keysym` (alone) on the root window. A program that has
    ended keeps its grab until the server has read its closed connection, which on a loaded
    machine can come after the next program asked for the key."""
    refused = []
    handler = _XErrorHandler(lambda dpy, event: refused.append(True) or 0)
    d = _Display()
    d.x11.XSetErrorHandler.restype = ctypes.c_void_p
    d.x11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
    previous = d.x11.XSetErrorHandler(ctypes.cast(handler, ctypes.c_void_p))
    try:
        code, root = _root_key(d, keysym)
        d.x11.XGrabKey(d.dpy, code, 0, root, 0, 1, 1)
        d.x11.XSync(d.dpy, 0)
        if not refused:
            d.x11.XUngrabKey(d.dpy, code, 0, root)
            d.x11.XSync(d.dpy, 0)
        return not refused
    finally:
        d.x11.XSetErrorHandler(previous)
        d.close()

