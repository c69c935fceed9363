"""The program's Wayland path against a real headless GNOME session, on demand: the desktop portal
knows the program by its app id; GNOME's shortcuts dialog offers hold-to-talk on F9 and a click
adds it; F9 held in the compositor records, and the words (non-ASCII ones too) land whole in a
Wayland-native GTK entry; the remote desktop dialog comes once, a stop from the panel is answered
by a new session without a dialog, and a second start reuses the permission; a cancelled
shortcuts dialog and a cancelled remote desktop dialog are logged as the user's no, and nothing
untrue follows. Screenshots of the dialogs go to OUT.

    gnome_check.py QUORVEL INJECT_TARGET HELLO_WORLD_MODEL RIG OUT"""
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "desktop", "tests"))
import gnome_rig  # noqa: E402
from dictation_test import events  # noqa: E402
from harness import Program  # noqa: E402

APP_ID = "com.orlenfold.quorvel"
WORDS = "Hello w\u00f6rld \u2014 caf\u00e9 \u65e5\u672c\u8a9e \U0001f3a4"  # the tiny model's words, replaced
F9, F10 = 67, 68  # evdev codes
SHORTCUTS = "Add Keyboard Shortcuts"
REMOTE = "Remote Desktop"
CANCELLED = "(the request was cancelled in the desktop's dialog)"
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
        self.passed = []

    def ok(self, what):
        self.passed.append(what)
        print(f"{what}: ok", flush=True)

    def start(self, settings=None):
        config = os.path.join(self.folder, "config.json")
        with open(config, "w", encoding="utf-8") as f:
            json.dump({"replacements": {"world": WORDS[len("Hello "):]}, **(settings or {})}, f)
        env = {**self.rig.env, **self.rig.x_env, "GDK_BACKEND": "x11", "TAMSIK_CONFIG": config, "TAMSIK_MODEL_DIR": self.models,
               "QUORVEL_TRACE_EVENTS": "1", "QUORVEL_ENGINE_THREADS": "2"}
        program = Program(self.binary, env=env)
        wait("the engine to warm up", lambda: "[engine] warmup" in program.log(), 120)
        return program

    def window(self, title, timeout_s=60.0):
        """The frame of the window `title`, once it is on screen (and raised)."""
        wait(f"the window {title!r}", lambda: [w for w in self.rig.windows() if w["title"] == title], timeout_s)
        self.rig.activate(title)
        time.sleep(1.0)
        return [w for w in self.rig.windows() if w["title"] == title][0]

    def click_in(self, frame, dx, dy):
        """A click at (dx, dy) of the frame, from its right edge when dx is negative."""
        x = frame["x"] + (frame["width"] + dx if dx < 0 else dx)
        self.rig.click(x, frame["y"] + dy)

    def gone(self, title):
        wait(f"the window {title!r} to close", lambda: not [w for w in self.rig.windows() if w["title"] == title])

    def shot(self, name):
        self.rig.screenshot(os.path.join(self.out, f"{name}.png"))

    def entry(self):
        """A Wayland-native GTK entry with the keyboard focus."""
        out = os.path.join(self.folder, f"entry-{time.monotonic_ns()}.txt")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY")}
        proc = subprocess.Popen([self.target_binary, out], env={**env, **self.rig.env, "GDK_BACKEND": "wayland"})
        wait("the entry's window", lambda: [w for w in self.rig.windows() if w["title"] == "inject_target"])
        self.rig.activate("inject_target")
        wait("the entry to have focus", lambda: os.path.exists(out + ".ready"))
        window = [w for w in self.rig.windows() if w["title"] == "inject_target"][0]
        assert window["x11"] is False, window

        def text():
            try:
                with open(out, encoding="utf-8") as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        return proc, text

    def hold(self, program, code=F9):
        before = len(events(program.log(), "hold-ended"))
        started = len(events(program.log(), "hold-started"))
        self.rig.key(code, True)
        wait("the recording to start", lambda: len(events(program.log(), "hold-started")) > started)
        subprocess.run([sys.executable, self.rig_path, "feed", self.speech, "--fifo", self.rig.env["QUORVEL_RIG_MIC"]],
                       check=True)
        self.rig.key(code, False)
        ended = wait("the hold to end", lambda: events(program.log(), "hold-ended")[before:])
        assert ended[0]["text"] == WORDS and ended[0]["report"]["ok"], ended
        return ended[0]

    def stop(self, program):
        program.proc.send_signal(signal.SIGTERM)
        program.proc.wait(timeout=30)

    def first_start(self):
        program = self.start()
        try:
            log = program.log
            wait("the registration", lambda: "[quorvel] the desktop portal" in log())
            assert f"[quorvel] the desktop portal knows the program as {APP_ID}" in log(), log()
            entry = os.path.join(self.rig.env["XDG_DATA_HOME"], "applications", f"{APP_ID}.desktop")
            assert os.path.exists(entry), entry
            print(f"  the portal knows the program as {APP_ID}; its entry is {entry}")
            self.ok("the registry and the app id")

            # Both dialogs come at once; each is answered by a click where it shows its button, the
            # remote desktop one first (while it is open, the other takes no click), with the other
            # moved off its switch.
            self.window(SHORTCUTS)
            self.rig.move(SHORTCUTS, 400, 560)
            frame = self.window(REMOTE)
            self.click_in(frame, -85, 156)  # Allow Remote Interaction
            time.sleep(0.5)
            self.shot("remote-desktop-dialog")
            self.click_in(frame, -49, 22)  # Share
            self.gone(REMOTE)
            wait("the permission to be kept", lambda: os.path.exists(self.token))
            self.ok("the remote desktop dialog, answered once")

            frame = self.window(SHORTCUTS)
            self.shot("shortcuts-dialog")
            self.click_in(frame, -40, 22)  # Add
            self.gone(SHORTCUTS)
            wait("the binding", lambda: "[hotkey] the desktop binds hold-to-talk: " in log())
            print("  " + re.search(r"\[hotkey\] the desktop binds hold-to-talk: .*", log()).group(0))
            self.ok("the shortcuts dialog offers hold-to-talk on F9 and a click adds it")

            proc, text = self.entry()
            try:
                self.hold(program)
                wait("the words in the entry", lambda: text() == WORDS)
                print(f"  the Wayland entry holds {text()!r}")
                self.ok("F9 held in the compositor records, and the words land whole in a Wayland-native entry")

                # The user stops the remote session from the panel: a new one comes without a dialog.
                self.rig.click(1184, 16)
                wait("a new session", lambda: "[inject] the desktop granted remote input again" in log())
                assert not [w for w in self.rig.windows() if w["title"] == REMOTE], self.rig.windows()
                self.rig.activate("inject_target")
                self.hold(program)
                wait("the words once more", lambda: text() == WORDS * 2)
                print("  " + "\n  ".join(line for line in log().splitlines() if "remote input" in line))
                self.ok("a session stopped from the panel is asked for again and typing goes on")
            finally:
                proc.terminate()
                proc.wait(timeout=30)
        finally:
            self.stop(program)

    def second_start(self):
        with open(self.token, encoding="utf-8") as f:
            first = f.read()
        program = self.start()
        try:
            wait("the hot key's path", lambda: "the hot key comes from the desktop's global shortcuts" in program.log())
            wait("a new permission", lambda: open(self.token, encoding="utf-8").read() != first)
            time.sleep(3)
            titles = [w["title"] for w in self.rig.windows()]
            assert REMOTE not in titles and SHORTCUTS not in titles, titles
            proc, text = self.entry()
            try:
                self.hold(program)
                wait("the words in the entry", lambda: text() == WORDS)
            finally:
                proc.terminate()
                proc.wait(timeout=30)
            self.ok("a second start asks nothing: the token is reused, the shortcut is kept")
        finally:
            self.stop(program)

    def cancelled(self):
        """A new key is a new shortcut for the desktop; both dialogs cancelled (GNOME's shortcuts
        dialog answers its Cancel with 2, the remote desktop one with 1)."""
        os.unlink(self.token)
        program = self.start({"hotkey": "f10"})
        try:
            log = program.log
            self.window(SHORTCUTS)
            self.rig.move(SHORTCUTS, 400, 560)
            frame = self.window(REMOTE)
            self.click_in(frame, 50, 22)  # Cancel
            self.gone(REMOTE)
            line = ("[inject] Wayland session: the desktop refused remote input " + CANCELLED +
                    "; typing and pasting reach only X11 windows")
            wait("the user's no to remote input", lambda: line in log())
            time.sleep(3)
            after = log()[log().index(line) + len(line):]
            assert "[inject]" not in after, after
            print("  " + line)
            self.ok("a cancelled remote desktop dialog logs the user's no, and nothing after it")

            frame = self.window(SHORTCUTS)
            self.click_in(frame, 50, 22)  # Cancel
            self.gone(SHORTCUTS)
            line = ("[hotkey] Wayland session: the desktop refused the global shortcut " + CANCELLED +
                    "; the hot key is an X11 key grab and works only while an X11 window has focus")
            wait("the user's no to the shortcut", lambda: line in log())
            print("  " + line)
            self.ok("a cancelled shortcuts dialog logs the user's no")
        finally:
            self.stop(program)


def main(binary, target_binary, model_writer, rig_path, out):
    os.makedirs(out, exist_ok=True)

    class Args:
        no_wm = no_pulse = False
        xvfb_arg = []

    rig = gnome_rig.GnomeRig(Args())
    steps = ("first_start", "second_start", "cancelled")
    check = None
    try:
        rig.start()
        check = Check(rig, binary, target_binary, model_writer, rig_path, out)
        for step in steps:
            getattr(check, step)()
    except Exception:
        if getattr(rig, "bus", None):
            rig.screenshot(os.path.join(out, "failure.png"))
        raise
    finally:
        rig.stop()
    print(f"{len(check.passed)} passed, 0 failed")


if __name__ == "__main__":
    main(*sys.argv[1:])
