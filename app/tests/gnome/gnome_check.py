"""The program's Wayland path against a real headless GNOME session, on demand, in two fresh
sessions.

Granted: the desktop portal knows the program by its app id; GNOME's shortcuts dialog offers
"Hold to talk (Quorvel)" on F9 and Add binds it; the remote desktop dialog is answered once and
its permission kept; F9 held in the compositor records, and the words (non-ASCII ones too) land
whole in a Wayland-native GTK entry; a session stopped from the panel is renewed without a dialog;
a second start asks nothing and types at once.

Cancelled: both dialogs cancelled are logged as the user's no, and nothing untrue follows; the hot
key is then an X11 key grab, deaf while a Wayland window has focus and working while an X11 one
has, and typing reaches the X11 window once GNOME has let Xwayland type.

Screenshots of every dialog go to OUT.

    gnome_check.py QUORVEL INJECT_TARGET HELLO_WORLD_MODEL RIG OUT [granted|cancelled]"""
import json
import os
import re
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "desktop", "tests"))
import gnome_rig  # noqa: E402
from dictation_test import events  # noqa: E402
from harness import Program  # noqa: E402

APP_ID = "com.orlenfold.quorvel"
WORDS = "Hello w\u00f6rld \u2014 caf\u00e9 \u65e5\u672c\u8a9e \U0001f3a4"  # the tiny model's words, replaced
F9 = 67  # evdev code
SHORTCUTS = "Add Keyboard Shortcuts"
REMOTE = "Remote Desktop"
ALLOW = "Allow Remote Interaction"
CANCELLED = "(the request was cancelled in the desktop's dialog)"
SESSIONS = ("granted", "cancelled")
wait = gnome_rig.wait


class Check:
    def __init__(self, rig, binary, target_binary, model_writer, rig_path, out):
        self.rig, self.binary, self.target_binary, self.rig_path, self.out = rig, binary, target_binary, rig_path, out
        self.folder = os.path.join(rig.dir, "check")
        self.models = os.path.join(self.folder, "models")
        os.makedirs(self.models)
        subprocess.run([model_writer, self.models], check=True, stdout=subprocess.DEVNULL)
        self.speech = os.path.join(self.folder, "speech.wav")
        subprocess.run([sys.executable, rig_path, "speech", "Hello world. This is a dictation test.", self.speech],
                       check=True)
        self.data = os.path.join(rig.env["XDG_DATA_HOME"], "Quorvel")
        self.token = os.path.join(self.data, "remote-desktop-token")

    def ok(self, what):
        print(f"{what}: ok", flush=True)

    def start(self):
        config = os.path.join(self.folder, "config.json")
        with open(config, "w", encoding="utf-8") as f:
            json.dump({"replacements": {"world": WORDS[len("Hello "):]}}, f)
        env = {**self.rig.env, **self.rig.x_env, "GDK_BACKEND": "x11", "TAMSIK_CONFIG": config,
               "TAMSIK_MODEL_DIR": self.models, "QUORVEL_TRACE_EVENTS": "1", "QUORVEL_ENGINE_THREADS": "2"}
        program = Program(self.binary, env=env)
        wait("the engine to warm up", lambda: "[engine] warmup" in program.log(), 120)
        return program

    def stop(self, program):
        program.proc.send_signal(signal.SIGTERM)
        program.proc.wait(timeout=30)

    # The desktop's windows and dialogs.

    def titled(self, title):
        return [w for w in self.rig.windows() if w["title"] == title]

    def focus(self, title, timeout_s=60.0):
        """The frame of the window `title`, once it is on screen, raised and focused."""
        wait(f"the window {title!r}", lambda: self.titled(title), timeout_s)
        wait(f"the window {title!r} to take the focus",
             lambda: self.rig.activate(title) and [w for w in self.titled(title) if w["focus"]], 20)
        return self.titled(title)[0]

    def control(self, title, name, role=None):
        """The control `name` (of `role`) in the window `title`; of several, the smallest: a row
        takes the name of the switch in it."""
        found = wait(f"{name!r} in {title!r}", lambda: [c for c in self.rig.controls(title)
                                                       if c["name"] == name and role in (None, c["role"])], 20)
        return min(found, key=lambda c: c["width"] * c["height"])

    def offers(self, description, trigger):
        """Waits until the shortcuts dialog shows a row `description` holding the label `trigger`."""
        def inside(box, row):
            return (row["x"] <= box["x"] and box["x"] + box["width"] <= row["x"] + row["width"] and
                    row["y"] <= box["y"] and box["y"] + box["height"] <= row["y"] + row["height"])

        def found():
            controls = self.rig.controls(SHORTCUTS)
            rows = [c for c in controls if c["role"] == "list item" and c["name"] == description]
            return [c for c in controls for row in rows if c["role"] == "label" and c["name"] == trigger and
                    inside(c, row)]

        wait(f"the shortcuts dialog to offer {description!r} on {trigger}", found, 20)

    def press(self, title, name, role="button"):
        """A click in the middle of the control `name` of the dialog `title`."""
        frame = self.focus(title)
        box = self.control(title, name, role)
        self.rig.click(frame["x"] + box["x"] + box["width"] // 2, frame["y"] + box["y"] + box["height"] // 2)

    def allowed(self):
        """Waits until the remote desktop dialog's switch is on and its Share button takes a click."""
        def allowed():
            controls = self.rig.controls(REMOTE)
            return ([c for c in controls if c["role"] == "switch" and c["name"] == ALLOW and c["checked"]] and
                    [c for c in controls if c["role"] == "button" and c["name"] == "Share" and c["enabled"]])

        wait("the remote interaction to be allowed", allowed, 20)

    def gone(self, title):
        wait(f"the window {title!r} to close", lambda: not self.titled(title))

    def shot(self, name):
        self.rig.screenshot(os.path.join(self.out, f"{name}.png"))

    def entry(self, x11=False):
        """A GTK entry, Wayland-native unless `x11`, with the keyboard focus, and what it holds."""
        out = os.path.join(self.folder, f"entry-{time.monotonic_ns()}.txt")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY")}
        env = {**env, **self.rig.env, "GDK_BACKEND": "x11" if x11 else "wayland"}
        if x11:
            env.update(self.rig.x_env)
        with open(os.path.join(self.rig.dir, "inject_target.log"), "ab") as log:
            proc = subprocess.Popen([self.target_binary, out], env=env, stdout=log, stderr=subprocess.STDOUT)
        title = "inject_target"
        wait("the entry's window", lambda: self.titled(title))
        self.focus(title)
        wait("the entry to have focus", lambda: os.path.exists(out + ".ready"))
        assert self.titled(title)[0]["x11"] is x11, self.titled(title)

        def text():
            try:
                with open(out, encoding="utf-8") as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        return proc, text

    def close_entry(self, proc):
        proc.terminate()
        proc.wait(timeout=30)

    def hold(self, program, fed=True):
        """F9 pressed on the compositor's keyboard, the speech played while it is down, then
        released; the hold's report."""
        before = len(events(program.log(), "hold-ended"))
        started = len(events(program.log(), "hold-started"))
        self.rig.key(F9, True)
        wait("the recording to start", lambda: len(events(program.log(), "hold-started")) > started)
        subprocess.run([sys.executable, self.rig_path, "feed", self.speech, "--fifo", self.rig.env["QUORVEL_RIG_MIC"]],
                       check=True)
        self.rig.key(F9, False)
        ended = wait("the hold to end", lambda: events(program.log(), "hold-ended")[before:])
        assert ended[0]["text"] == WORDS and ended[0]["report"]["ok"], ended
        return ended[0]

    def no_hold(self, program):
        """F9 pressed and released while nothing should hear it."""
        started = len(events(program.log(), "hold-started"))
        self.rig.key(F9, True)
        time.sleep(1.5)
        self.rig.key(F9, False)
        time.sleep(1.5)
        assert len(events(program.log(), "hold-started")) == started, program.log()

    def lines(self, program, tag):
        return [line for line in program.log().splitlines() if line.startswith(tag)]

    # The two sessions.

    def granted(self):
        program = self.start()
        try:
            log = program.log
            wait("the registration", lambda: "[quorvel] the desktop portal" in log())
            assert f"[quorvel] the desktop portal knows the program as {APP_ID}" in log(), log()
            entry = os.path.join(self.rig.env["XDG_DATA_HOME"], "applications", f"{APP_ID}.desktop")
            assert os.path.exists(entry), entry
            print(f"  the portal knows the program as {APP_ID}; its entry is {entry}")
            self.ok("the registry and the app id")

            # Both dialogs come at once; each is raised and answered in turn.
            self.focus(SHORTCUTS)
            self.offers("Hold to talk (Quorvel)", "F9")
            self.shot("shortcuts-dialog")
            self.press(SHORTCUTS, "Add")
            self.gone(SHORTCUTS)
            wait("the binding", lambda: "[hotkey] the desktop binds hold-to-talk: " in log())
            print("  " + self.lines(program, "[hotkey] the desktop binds")[0])
            self.ok("GNOME's shortcuts dialog offers \"Hold to talk (Quorvel)\" on F9 and Add binds it")

            self.press(REMOTE, ALLOW, "switch")
            self.allowed()
            self.shot("remote-desktop-dialog")
            self.press(REMOTE, "Share")
            self.gone(REMOTE)
            wait("the permission to be kept", lambda: os.path.exists(self.token))
            mode = stat.S_IMODE(os.stat(self.token).st_mode)
            assert mode == 0o600, oct(mode)
            print(f"  the permission is kept in {self.token} (mode {mode:o})")
            self.ok("the remote desktop dialog, answered once")

            proc, text = self.entry()
            try:
                self.hold(program)
                wait("the words in the entry", lambda: text() == WORDS)
                self.shot("wayland-entry")
                print(f"  the Wayland entry holds {text()!r}")
                self.ok("F9 held in the compositor records, and the words land whole in a Wayland-native entry")

                # The user stops the remote session from the panel: a new one comes without a dialog.
                self.rig.click(*wait("the panel's stop button", self.rig.stop_sharing_button))
                wait("a new session", lambda: "[inject] the desktop granted remote input again" in log())
                assert not self.titled(REMOTE), self.rig.windows()
                self.focus("inject_target")
                self.hold(program)
                wait("the words once more", lambda: text() == WORDS * 2)
                print("  " + "\n  ".join(self.lines(program, "[inject]")))
                self.ok("a session stopped from the panel is asked for again, without a dialog, and typing goes on")
            finally:
                self.close_entry(proc)
        finally:
            self.stop(program)

        # A second start: the kept permission and the bound shortcut, no dialog.
        program = self.start()
        try:
            wait("the shortcut", lambda: "[hotkey] the desktop binds hold-to-talk: " in program.log())
            proc, text = self.entry()
            try:
                self.hold(program)
                wait("the words in the entry", lambda: text() == WORDS)
            finally:
                self.close_entry(proc)
            titles = [w["title"] for w in self.rig.windows()]
            assert REMOTE not in titles and SHORTCUTS not in titles, titles
            assert not [line for line in self.lines(program, "[inject]") if "refused" in line], program.log()
            self.ok("a second start asks nothing: the permission is reused, the shortcut kept, and typing works")
        finally:
            self.stop(program)

    def cancelled(self):
        """GNOME's shortcuts dialog answers its Cancel with 2, the remote desktop one with 1."""
        program = self.start()
        try:
            log = program.log
            self.focus(SHORTCUTS)
            self.shot("shortcuts-dialog-before-cancel")
            self.press(SHORTCUTS, "Cancel")
            self.gone(SHORTCUTS)
            line = ("[hotkey] Wayland session: the desktop refused the global shortcut " + CANCELLED +
                    "; the hot key is an X11 key grab and works only while an X11 window has focus")
            wait("the user's no to the shortcut", lambda: line in log())
            print("  " + line)
            self.ok("a cancelled shortcuts dialog logs the user's no")

            self.focus(REMOTE)
            self.shot("remote-desktop-dialog-before-cancel")
            self.press(REMOTE, "Cancel")
            self.gone(REMOTE)
            line = ("[inject] Wayland session: the desktop refused remote input " + CANCELLED +
                    "; typing and pasting reach only X11 windows")
            wait("the user's no to remote input", lambda: line in log())
            time.sleep(3)
            after = log()[log().index(line) + len(line):]
            assert "[inject]" not in after, after
            assert not os.path.exists(self.token), self.token
            print("  " + line)
            self.ok("a cancelled remote desktop dialog logs the user's no, and nothing after it")

            proc, _ = self.entry()
            try:
                self.no_hold(program)
            finally:
                self.close_entry(proc)
            proc, text = self.entry(x11=True)
            try:
                self.hold(program)
                # Xwayland hands the program's XTEST keys to the compositor, and GNOME asks first
                # whether Xwayland may type (once a session, nothing to remember).
                self.press(REMOTE, ALLOW, "switch")
                self.allowed()
                self.shot("xwayland-remote-desktop-dialog")
                self.press(REMOTE, "Share")
                self.gone(REMOTE)
                wait("the words in the X11 entry", lambda: text() == WORDS)
                self.shot("x11-entry")
                print(f"  the X11 entry holds {text()!r}")
            finally:
                self.close_entry(proc)
            self.ok("the hot key falls back to an X11 key grab: deaf in a Wayland window, it dictates into an X11 "
                    "one once GNOME lets Xwayland type")
        finally:
            self.stop(program)


def run_session(name, binary, target_binary, model_writer, rig_path, out):
    class Args:
        no_wm = no_pulse = False
        xvfb_arg = []

    rig = gnome_rig.GnomeRig(Args())
    try:
        rig.start()
        check = Check(rig, binary, target_binary, model_writer, rig_path, out)
        getattr(check, name)()
    except Exception:
        if getattr(rig, "bus", None):
            rig.screenshot(os.path.join(out, f"failure-{name}.png"))
        raise
    finally:
        rig.stop()


def main(binary, target_binary, model_writer, rig_path, out, session=None):
    os.makedirs(out, exist_ok=True)
    if session:
        return run_session(session, binary, target_binary, model_writer, rig_path, out)
    # Each session in a process of its own: the accessibility library keeps the first session
    # bus it was given.
    passed = 0
    for name in SESSIONS:
        print(f"{name}:", flush=True)
        proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), binary, target_binary, model_writer,
                                 rig_path, out, name], stdout=subprocess.PIPE, text=True)
        for line in proc.stdout:
            print(line, end="", flush=True)
            passed += line.endswith(": ok\n")
        if proc.wait() != 0:
            print(f"{passed} passed; the {name} session failed; screenshots in {out}")
            return 1
    print(f"{passed} passed, 0 failed; screenshots in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
