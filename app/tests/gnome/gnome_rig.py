"""A real GNOME desktop, headless, for the program's Wayland path: gnome-shell on a virtual
monitor (with its Xwayland), the desktop portal with its GNOME back end, a system and a session
bus, and the rig's PulseAudio with its pipe source. Everything runs as root inside a copy of the
build root that holds the packages of scripts/packages-gnome.txt; the rig's stopping rules hold
(everything started is stopped, also when the rig is killed).

The shell is driven through its Eval method (enabled by a user extension that turns on its
unsafe mode): keys and clicks through Clutter's virtual devices, window lookups, screenshots."""
import glob
import importlib.machinery
import importlib.util
import json
import os
import subprocess
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

_RIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rig", "rig")
_loader = importlib.machinery.SourceFileLoader("quorvel_rig", _RIG)
_spec = importlib.util.spec_from_loader("quorvel_rig", _loader)
rig = importlib.util.module_from_spec(_spec)
_loader.exec_module(rig)

WAYLAND_DISPLAY = "wayland-quorvel"
UNSAFE_EXTENSION = "unsafe@quorvel.test"

EXTENSION_JS = """import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

export default class UnsafeMode extends Extension {
    enable() { global.context.unsafe_mode = true; }
    disable() { global.context.unsafe_mode = false; }
}
"""

# Devices made once and kept: the first event of a new device is lost, as the seat gains it then.
DEVICES_JS = """
const C = imports.gi.Clutter;
if (!globalThis.quorvelKeys) {
    const seat = global.stage.context.get_backend().get_default_seat();
    globalThis.quorvelKeys = seat.create_virtual_device(C.InputDeviceType.KEYBOARD_DEVICE);
    globalThis.quorvelPointer = seat.create_virtual_device(C.InputDeviceType.POINTER_DEVICE);
    const now = imports.gi.GLib.get_monotonic_time();
    globalThis.quorvelKeys.notify_key(now, 42, C.KeyState.PRESSED);
    globalThis.quorvelKeys.notify_key(now + 1000, 42, C.KeyState.RELEASED);
    globalThis.quorvelPointer.notify_absolute_motion(now, 640, 400);
}
"""


class GnomeRig(rig.Rig):
    """The rig with GNOME in place of Xvfb and openbox."""

    def start(self):
        for sub in ("data", "config", "cache", "home"):
            os.makedirs(os.path.join(self.dir, sub))
        runtime = os.path.join(self.dir, "run")
        os.makedirs(runtime, mode=0o700)
        self.env.update(QUORVEL_RIG_DIR=self.dir, NO_AT_BRIDGE="1", HOME=os.path.join(self.dir, "home"),
                        XDG_DATA_HOME=os.path.join(self.dir, "data"), XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                        XDG_CACHE_HOME=os.path.join(self.dir, "cache"), XDG_RUNTIME_DIR=runtime,
                        XDG_CURRENT_DESKTOP="GNOME", XDG_SESSION_TYPE="wayland", XDG_SESSION_DESKTOP="gnome",
                        WAYLAND_DISPLAY=WAYLAND_DISPLAY)
        for name in ("DISPLAY", "XAUTHORITY", "GDK_BACKEND"):
            self.env.pop(name, None)
        # After the environment: the services the bus starts (dconf, the shortcuts dialog) share it.
        self.start_session_bus()
        self.start_system_bus()
        self.start_shell()
        self.start_portals()
        pulse_runtime = runtime
        self.start_pulse()
        # The pulse daemon's runtime folder is its own; the session keeps the desktop's.
        self.env["XDG_RUNTIME_DIR"] = pulse_runtime

    def start_system_bus(self):
        os.makedirs("/run/dbus", exist_ok=True)
        if os.path.exists("/run/dbus/system_bus_socket"):
            os.unlink("/run/dbus/system_bus_socket")
        self.spawn("dbus-system", ["dbus-daemon", "--system", "--nofork", "--nopidfile"], self.env)
        rig.wait_until("the system bus", lambda: os.path.exists("/run/dbus/system_bus_socket"))

    def start_shell(self):
        folder = os.path.join(self.env["XDG_DATA_HOME"], "gnome-shell", "extensions", UNSAFE_EXTENSION)
        os.makedirs(folder)
        with open(os.path.join(folder, "metadata.json"), "w") as f:
            json.dump({"uuid": UNSAFE_EXTENSION, "name": "Unsafe mode", "description": "the check's driver",
                       "shell-version": ["51"]}, f)
        with open(os.path.join(folder, "extension.js"), "w") as f:
            f.write(EXTENSION_JS)
        subprocess.run(["gsettings", "set", "org.gnome.shell", "enabled-extensions", f"['{UNSAFE_EXTENSION}']"],
                       env=self.env, check=True)
        # No welcome tour or animations in the way of the dialogs.
        subprocess.run(["gsettings", "set", "org.gnome.shell", "welcome-dialog-last-shown-version", "'999'"],
                       env=self.env, check=True)
        subprocess.run(["gsettings", "set", "org.gnome.desktop.interface", "enable-animations", "false"],
                       env=self.env, check=True)
        self.spawn("gnome-shell", ["gnome-shell", "--headless", "--wayland", "--virtual-monitor", "1280x800",
                                   "--wayland-display", WAYLAND_DISPLAY], self.env)
        self.bus = Gio.DBusConnection.new_for_address_sync(
            self.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        rig.wait_until("gnome-shell", lambda: self.eval_ok("1") == 1, timeout_s=120)
        rig.wait_until("Xwayland", self.find_x_display, timeout_s=60)
        # The shell starts in its overview; the devices' lost first events go before any real one.
        self.eval(DEVICES_JS + "Main.overview.hide(); 1")
        time.sleep(1.0)

    def find_x_display(self):
        """The display of the shell's Xwayland and its authority file, once both exist."""
        auth = glob.glob(os.path.join(self.env["XDG_RUNTIME_DIR"], ".mutter-Xwaylandauth.*"))
        display = self.eval_ok('imports.gi.GLib.getenv("DISPLAY")')
        if not auth or not display:
            return False
        self.x_env = {"DISPLAY": display, "XAUTHORITY": auth[0]}
        return True

    def start_portals(self):
        conf = os.path.join(self.env["XDG_CONFIG_HOME"], "xdg-desktop-portal")
        os.makedirs(conf)
        with open(os.path.join(conf, "portals.conf"), "w") as f:
            f.write("[preferred]\ndefault=gnome;gtk;\n")
        env = dict(self.env, **self.x_env)
        self.spawn("xdg-desktop-portal-gnome", ["/usr/libexec/xdg-desktop-portal-gnome", "--verbose"], env)
        self.spawn("xdg-desktop-portal", ["/usr/libexec/xdg-desktop-portal", "--verbose"], env)
        rig.wait_until("the desktop portal", lambda: self.has_name("org.freedesktop.portal.Desktop"), timeout_s=60)

    def has_name(self, name):
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", GLib.Variant("(s)", (name,)), None, Gio.DBusCallFlags.NONE, -1,
                                   None)
        return reply.unpack()[0]

    # The shell's own interfaces.

    def eval(self, js):
        """Runs `js` in the shell and answers its value (JSON-decoded)."""
        reply = self.bus.call_sync("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
                                   GLib.Variant("(s)", (js,)), None, Gio.DBusCallFlags.NONE, 30000, None)
        ok, value = reply.unpack()
        if not ok:
            raise RuntimeError(f"the shell refused {js!r}: {value}")
        return json.loads(value) if value else None

    def eval_ok(self, js):
        try:
            return self.eval(js)
        except GLib.Error:
            return None
        except RuntimeError:
            return None

    def key(self, code, pressed):
        """An evdev key code pressed or released on the compositor's own virtual keyboard."""
        state = "PRESSED" if pressed else "RELEASED"
        self.eval(DEVICES_JS + f"globalThis.quorvelKeys.notify_key(imports.gi.GLib.get_monotonic_time(), {code}, "
                               f"C.KeyState.{state}); 1")

    def click(self, x, y):
        """A left click at (x, y) of the screen; the pointer arrives first, as a hand's would, so
        that the window under it knows where it is before the button goes down."""
        pointer = DEVICES_JS + "const p = globalThis.quorvelPointer, t = imports.gi.GLib.get_monotonic_time(); "
        self.eval(pointer + f"p.notify_absolute_motion(t, {x - 3}, {y - 3}); 1")
        time.sleep(0.2)
        self.eval(pointer + f"p.notify_absolute_motion(t, {x}, {y}); 1")
        time.sleep(0.3)
        for state in ("PRESSED", "RELEASED"):
            self.eval(pointer + f"p.notify_button(t, C.BUTTON_PRIMARY, C.ButtonState.{state}); 1")
            time.sleep(0.1)

    def windows(self):
        """The windows on screen: title, program (WM class), frame rectangle, and whether X11."""
        return self.eval("""global.get_window_actors().map((a) => { const w = a.meta_window, r = w.get_frame_rect();
            return {title: w.get_title(), wm_class: w.get_wm_class(), x: r.x, y: r.y, width: r.width,
                    height: r.height, x11: w.get_client_type() === imports.gi.Meta.WindowClientType.X11,
                    focus: w.has_focus()}; })""")

    def activate(self, title):
        return self.eval(f"""(() => {{ const a = global.get_window_actors().find((a) =>
            a.meta_window.get_title() === {json.dumps(title)}); if (!a) return false;
            a.meta_window.activate(global.get_current_time()); return true; }})()""")

    def move(self, title, x, y):
        return self.eval(f"""(() => {{ const a = global.get_window_actors().find((a) =>
            a.meta_window.get_title() === {json.dumps(title)}); if (!a) return false;
            a.meta_window.move_frame(true, {x}, {y}); return true; }})()""")

    def screenshot(self, path):
        reply = self.bus.call_sync("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                                   "org.gnome.Shell.Screenshot", "Screenshot", GLib.Variant("(bbs)", (False, False, path)),
                                   None, Gio.DBusCallFlags.NONE, 30000, None)
        return reply.unpack()[0]


def wait(what, check, timeout_s=60.0):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")
