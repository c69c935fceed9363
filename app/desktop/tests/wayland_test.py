"""The program in a Wayland session (the rig's X server stands in for XWayland; WAYLAND_DISPLAY and
XDG_SESSION_TYPE say Wayland), against a fake desktop portal on the rig's session bus whose EI server
passes the keys it receives on to the X server: the program names itself to the portal before its
first call, the path the session offers is chosen and logged, a hold comes from the global
shortcut's Activated and Deactivated signals, the text arrives exactly through the EI server, the
desktop is asked once and a second start reuses its permission, and a session the desktop ends is
asked for again once; where the portal lacks an interface or refuses, the X11 path takes over and
the log says so, with the desktop's reason.

    wayland_test.py paths|fallbacks|identity|none QUORVEL INJECT_TARGET HELLO_WORLD_MODEL FAKE_PORTAL RIG"""
import json
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile

from dictation_test import (TEXT, Dictation, Target, check_history_and_stats, clipboard, descendants, events, fixtures,
                             test_env)
from harness import Program, wait_for, webdriver_session

WAYLAND = {"WAYLAND_DISPLAY": "wayland-test", "XDG_SESSION_TYPE": "wayland"}
APP_ID = "com.orlenfold.quorvel"
PROBE = "tamsik spike ok \u2014 caf\u00e9 \u65e5\u672c\u8a9e \U0001f3a4"

LINES = {
    "hotkey portal": "[hotkey] Wayland session: the hot key comes from the desktop's global shortcuts portal",
    "hotkey absent": "[hotkey] Wayland session without the desktop's global shortcuts portal: the hot key is an "
                     "X11 key grab and works only while an X11 window has focus",
    "hotkey refused": "[hotkey] Wayland session: the desktop refused the global shortcut (the request was "
                      "cancelled in the desktop's dialog); the hot key is an X11 key grab and works only while an "
                      "X11 window has focus",
    "hotkey no app id": "[hotkey] Wayland session: the desktop refused the global shortcut (An app id is "
                        "required); the hot key is an X11 key grab and works only while an X11 window has focus",
    "registered": f"[quorvel] the desktop portal knows the program as {APP_ID}",
    "not registered": f"[quorvel] the desktop portal did not take the app id {APP_ID} (",
    "already named": f"[quorvel] the desktop portal did not take the app id {APP_ID} (Connection already "
                     "associated with an application ID)",
    "renewed": "[inject] the desktop granted remote input again",
    "hotkey x11": "[hotkey] X11 session: the hot key is an X11 key grab",
    "typing portal": "[inject] Wayland session: text is typed through the desktop's remote desktop portal (EI) and "
                     "the clipboard is the toolkit's",
    "typing absent": "[inject] Wayland session without the desktop's remote desktop portal: typing and pasting reach "
                     "only X11 windows",
    "typing refused": "[inject] Wayland session: the desktop refused remote input (the request was cancelled in the "
                      "desktop's dialog); typing and pasting reach only X11 windows",
    "typing x11": "[inject] X11 session: text is typed with XTest and pasted through the X11 clipboard",
    "hold keys wayland": "[modkey] Wayland session: the desktop has no interface for the hold keys; they work only "
                         "while an X11 window has focus",
}


# The desktop's end of a session comes as the session's Closed signal and as the end of its EI
# connection, in either order: the first names it.
ENDED = r"\[inject\] the desktop (closed the remote input session|ended the remote input connection)"
RENEWING = ENDED + "; asking the desktop for a new session\n"
ENDED_AGAIN = ENDED + " again; typing and pasting reach only X11 windows until the program is started again\n"


class FakePortal:
    """The fake desktop portal, finding desktop entries where the program's tests keep their data;
    its calls, one JSON object a line, in `calls()`."""

    def __init__(self, binary, folder, *flags):
        self.log = os.path.join(folder, "portal.jsonl")
        with open(os.path.join(folder, "portal.out"), "wb") as out:
            self.proc = subprocess.Popen([binary, self.log, "--data-home", os.path.join(folder, "data"), *flags],
                                         stdout=out, stderr=subprocess.STDOUT)
        wait_for("the fake portal", lambda: {"ready": True} in self.calls())

    def calls(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                return [json.loads(line) for line in f.read().splitlines()]
        except FileNotFoundError:
            return []

    def named(self, call, since=0):
        return [c for c in self.calls()[since:] if c.get("call") == call]

    def shortcut(self, activated):
        self.proc.send_signal(signal.SIGUSR1 if activated else signal.SIGUSR2)

    def end_remote_sessions(self):
        """The desktop ends every remote desktop session (its portal restarts, the user stops it)."""
        ended = len([c for c in self.calls() if c.get("signal") == "ended"])
        self.proc.send_signal(signal.SIGHUP)
        wait_for("the sessions to end", lambda: len([c for c in self.calls() if c.get("signal") == "ended"]) > ended)

    def first_calls(self):
        """The calls after the portal was ready, in order."""
        return [c["call"] for c in self.calls() if "call" in c]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class ShortcutDictation(Dictation):
    """Holds the desktop's shortcut (its Activated and Deactivated signals) instead of an X key."""

    def __init__(self, log, rig, speech, portal):
        super().__init__(log, rig, speech)
        self.portal = portal

    def hold(self, _key=None):
        before = len(events(self.log(), "hold-ended"))
        started = len(events(self.log(), "hold-started"))
        self.portal.shortcut(True)
        wait_for("the recording to start", lambda: len(events(self.log(), "hold-started")) > started)
        # A repeated activation while held is not a new hold.
        self.portal.shortcut(True)
        subprocess.run([sys.executable, self.rig, "feed", self.speech], check=True)
        self.portal.shortcut(False)
        ended = wait_for("the hold to end", lambda: events(self.log(), "hold-ended")[before:])
        assert len(ended) == 1 and ended[0]["too_short"] is False and ended[0]["text"] == TEXT, (ended, self.log())
        assert len(events(self.log(), "hold-started")) == started + 1, self.log()
        return ended[0]


def eis_calls(portal, what):
    return [c for c in portal.calls() if c.get("eis") == what]


def stop(program, portal, target):
    if target:
        target.close()
    if program.alive():
        program.proc.kill()
    portal.stop()


def assert_lines(log, *names):
    for name in names:
        assert LINES[name] in log, (name, log)


def assert_one_true_story(log):
    """Nothing after a refusal says typing is lost although it went to X11, nor that the refused
    session ended."""
    assert "typing needs the program" not in log and not re.search(ENDED, log), log


def check_named_first(folder, portal, log, binary):
    """The program registered its app id before any other portal call, behind its own desktop
    entry: one that starts exactly this program, which only the user may change."""
    calls = portal.first_calls()
    assert calls[:1] == ["Registry.Register"], calls
    assert portal.named("Registry.Register") == [{"call": "Registry.Register", "app_id": APP_ID, "answer": "ok"}]
    assert_lines(log, "registered")
    entry = os.path.join(folder, "data", "applications", f"{APP_ID}.desktop")
    assert stat.S_IMODE(os.stat(entry).st_mode) == 0o644, oct(os.stat(entry).st_mode)
    with open(entry, encoding="utf-8") as f:
        lines = f.read().splitlines()
    assert "[Desktop Entry]" in lines and "Name=Quorvel" in lines and "NoDisplay=true" in lines, lines
    program = os.path.realpath(binary)
    assert [line for line in lines if line.startswith("Exec=")] == [f'Exec="{program}"'], (lines, program)


def eis_typed(portal):
    return len(eis_calls(portal, "typed"))


def token_file(folder):
    return os.path.join(folder, "data", "Quorvel", "remote-desktop-token")


def check_token(folder, log):
    """The desktop's permission is kept for the user alone and never logged."""
    path = token_file(folder)
    wait_for("the restore token", lambda: os.path.exists(path))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600, oct(os.stat(path).st_mode)
    with open(path, encoding="utf-8") as f:
        token = f.read().strip()
    assert token.startswith("token-") and token not in log, log
    return token


def portal_paths(binary, target_binary, models, rig, speech, fake_portal):
    """Both interfaces offered: the first start names the program to the portal, asks the desktop
    once (a token kept before the program had an app id is no good to it) and dictates by its
    shortcut into an X11 entry through the EI server; when the desktop ends the remote input
    session, a new one is asked for once and typing goes on, and a second end moves typing to X11.
    The second start asks nothing, and its probe types the probe text exactly by every method."""
    folder = tempfile.mkdtemp(prefix="wayland-", dir=os.environ.get("QUORVEL_RIG_DIR"))
    os.makedirs(os.path.dirname(token_file(folder)))
    with open(token_file(folder), "w", encoding="utf-8") as f:
        f.write("token-from-before-the-app-id\n")
    os.chmod(token_file(folder), 0o600)
    portal = FakePortal(fake_portal, folder)
    program = Program(binary, env={**test_env(folder, models), **WAYLAND})
    target = None
    try:
        dictation = ShortcutDictation(program.log, rig, speech, portal)
        dictation.ready()
        assert_lines(program.log(), "hotkey portal", "typing portal", "hold keys wayland")
        wait_for("the desktop's dialog", lambda: portal.named("RemoteDesktop.Start"))
        check_named_first(folder, portal, program.log(), binary)
        assert portal.named("GlobalShortcuts.BindShortcuts") == [
            {"call": "GlobalShortcuts.BindShortcuts", "dialog": True, "shortcuts": [["hold-to-talk-f9", "F9"]]}]
        assert portal.named("RemoteDesktop.SelectDevices") == [
            {"call": "RemoteDesktop.SelectDevices", "types": 1, "persist_mode": 2, "restore_token": "unknown"}]
        assert portal.named("RemoteDesktop.Start") == [{"call": "RemoteDesktop.Start", "dialog": True}]
        first_token = check_token(folder, program.log())
        assert first_token != "token-from-before-the-app-id"

        target = Target(target_binary, folder)
        wait_for("the desktop's keyboard", lambda: eis_calls(portal, "connect"))
        ended = dictation.hold()
        assert ended["report"]["ok"] is True and ended["report"]["method"] == "type-text", ended
        wait_for("the text in the entry", lambda: target.text() == TEXT)
        typed = eis_calls(portal, "typed")
        assert typed and typed[-1]["keys"] >= 2 * len(TEXT), typed  # came through the EI server

        # The desktop ends the session: the program asks once more, with its token, and types on.
        since = len(portal.calls())
        portal.end_remote_sessions()
        wait_for("the new session", lambda: LINES["renewed"] in program.log())
        assert len(re.findall(RENEWING, program.log())) == 1, program.log()
        assert portal.named("RemoteDesktop.SelectDevices", since)[0]["restore_token"] == "valid"
        assert portal.named("RemoteDesktop.Start", since) == [{"call": "RemoteDesktop.Start", "dialog": False}]
        wait_for("the desktop's new keyboard", lambda: len(eis_calls(portal, "connect")) == 2)
        before = eis_typed(portal)
        dictation.hold()
        wait_for("the text typed again", lambda: target.text() == TEXT * 2)
        assert eis_typed(portal) > before, portal.calls()

        # Ended once more: no more asking; typing goes to X11 and the log says so.
        since = len(portal.calls())
        portal.end_remote_sessions()
        wait_for("the move to X11", lambda: re.search(ENDED_AGAIN, program.log()))
        before = eis_typed(portal)
        dictation.hold()
        wait_for("the text typed by X11", lambda: target.text() == TEXT * 3)
        assert eis_typed(portal) == before and not portal.named("RemoteDesktop.CreateSession", since), portal.calls()
        check_history_and_stats(folder, 3)
        target.close()
        target = None
        assert program.stop() == 0, program.log()
        print("portal, first start: ok")

        since = len(portal.calls())
        second_start(binary, target_binary, folder, models, rig, speech, portal)
        assert not portal.named("GlobalShortcuts.BindShortcuts", since), portal.calls()[since:]
        assert portal.named("RemoteDesktop.SelectDevices", since)[0]["restore_token"] == "valid"
        assert portal.named("RemoteDesktop.Start", since) == [{"call": "RemoteDesktop.Start", "dialog": False}]
        assert check_token(folder, "") != first_token, "the new token replaces the used one"
        print("portal, second start: ok")
    finally:
        stop(program, portal, target)


def second_start(binary, target_binary, folder, models, rig, speech, portal):
    """The program under WebDriver: a dictation by the shortcut, the Settings page's view of the
    paths, and the probe into a multi-line field."""
    log_path = os.path.join(folder, "quorvel-2.log")

    def read_log():
        with open(log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    with webdriver_session(binary, {**test_env(folder, models), **WAYLAND}, log_path) as driver:
        assert driver.call("POST", "/url", {"url": "quorvel://app/shell.html"}) is None
        dictation = ShortcutDictation(read_log, rig, speech, portal)
        dictation.ready()
        state = driver.script('window.quorvel.invoke("settings_state_get", {}).then(done, done);')
        assert state["input"] == {"wayland": True, "hotkey": "portal", "typing": "portal"}, state

        target = Target(target_binary, folder)
        try:
            wait_for("the desktop's keyboard", lambda: len(eis_calls(portal, "connect")) >= 3)
            dictation.hold()
            wait_for("the text in the entry", lambda: target.text() == TEXT)
        finally:
            target.close()
        check_history_and_stats(folder, 4)

        subprocess.run(["xclip", "-selection", "clipboard"], input="kept", text=True, check=True)
        target = Target(target_binary, folder, "--lines")
        try:
            assert driver.script('window.quorvel.invoke("probe_all", {delaySecs: 0}).then(done, done);') is None
            wait_for("the probe to end", lambda: events(read_log(), "probe-done"))
            steps = events(read_log(), "probe-step")
            assert [s["report"]["ok"] for s in steps] == [True] * 4, steps
            labels = ["typed text", "typed per key", "clipboard + Ctrl+V"]
            expected = "".join(f"[{n}] {label} {PROBE}\n" for n, label in enumerate(labels, 1))
            wait_for("the probe's lines", lambda: target.text() == expected)
            assert clipboard() == f"[4] clipboard only {PROBE}\n", clipboard()
        finally:
            target.close()
        # Closing the session leaves the program running, as closing the hub does: end it.
        exe = os.path.realpath(binary)
        programs = [p for p in descendants(os.getpid()) if os.path.realpath(f"/proc/{p}/exe") == exe]
        driver.call("DELETE", "")
        driver.session = None
        for pid in programs:
            os.kill(pid, signal.SIGTERM)
        wait_for("the program to end", lambda: not any(os.path.exists(f"/proc/{p}") for p in programs))


def x11_fallback(case, binary, target_binary, models, rig, speech, fake_portal, flags, lines, typed_by_portal):
    """A portal that lacks an interface or refuses: the log says so with the desktop's reason, and
    nothing untrue after it, and F9 in an X11 window dictates."""
    folder = tempfile.mkdtemp(prefix="wayland-x11-", dir=os.environ.get("QUORVEL_RIG_DIR"))
    portal = FakePortal(fake_portal, folder, *flags)
    program = Program(binary, env={**test_env(folder, models), **WAYLAND})
    target = None
    try:
        dictation = Dictation(program.log, rig, speech)
        dictation.ready()
        wait_for("the paths to be logged", lambda: all(LINES[name] in program.log() for name in lines))
        target = Target(target_binary, folder)
        if typed_by_portal:
            wait_for("the desktop's keyboard", lambda: eis_calls(portal, "connect"))
        dictation.hold("F9")
        wait_for("the text in the entry", lambda: target.text() == TEXT)
        through_eis = bool(eis_calls(portal, "typed"))
        assert through_eis == typed_by_portal, portal.calls()
        assert program.stop() == 0, program.log()
        assert_one_true_story(program.log())
        print(f"{case}: ok")
    finally:
        stop(program, portal, target)


def renewal_refused(binary, target_binary, models, rig, speech, fake_portal):
    """The desktop ends the session and takes its permission back; asked again, the user says no
    (GNOME's Cancel answers 2): typing moves to X11 and the log says so, once and truly, while the
    shortcut keeps working."""
    folder = tempfile.mkdtemp(prefix="wayland-renewal-", dir=os.environ.get("QUORVEL_RIG_DIR"))
    portal = FakePortal(fake_portal, folder, "--revoke", "--refuse-later=2")
    program = Program(binary, env={**test_env(folder, models), **WAYLAND})
    target = None
    try:
        dictation = ShortcutDictation(program.log, rig, speech, portal)
        dictation.ready()
        target = Target(target_binary, folder)
        wait_for("the desktop's keyboard", lambda: eis_calls(portal, "connect"))
        portal.end_remote_sessions()
        wait_for("the move to X11", lambda: LINES["typing refused"] in program.log())
        assert len(re.findall(RENEWING, program.log())) == 1, program.log()
        assert [c["dialog"] for c in portal.named("RemoteDesktop.Start")] == [True, True], portal.calls()
        dictation.hold()
        wait_for("the text typed by X11", lambda: target.text() == TEXT)
        assert eis_typed(portal) == 0, portal.calls()
        assert program.stop() == 0, program.log()
        assert LINES["renewed"] not in program.log() and "typing needs the program" not in program.log(), program.log()
        print("a renewal the user refuses: ok")
    finally:
        stop(program, portal, target)


def launcher_app_id(binary, target_binary, models, rig, speech, fake_portal):
    """Started by a launcher that gave the program an app id already: the portal keeps that one,
    the log says why the program's own was not taken, and the shortcut and typing work as before."""
    folder = tempfile.mkdtemp(prefix="wayland-launcher-", dir=os.environ.get("QUORVEL_RIG_DIR"))
    portal = FakePortal(fake_portal, folder, "--app-id", "org.example.Launched")
    program = Program(binary, env={**test_env(folder, models), **WAYLAND})
    target = None
    try:
        dictation = ShortcutDictation(program.log, rig, speech, portal)
        dictation.ready()
        assert_lines(program.log(), "already named", "hotkey portal", "typing portal")
        target = Target(target_binary, folder)
        wait_for("the desktop's keyboard", lambda: eis_calls(portal, "connect"))
        dictation.hold()
        wait_for("the text in the entry", lambda: target.text() == TEXT)
        assert eis_typed(portal) == 1, portal.calls()
        assert program.stop() == 0, program.log()
        print("an app id from the launcher: ok")
    finally:
        stop(program, portal, target)


def no_portal(binary, models):
    """No portal on the bus, and an X11 session: each says which path it takes; an X11 session
    names the program to no portal and installs no desktop entry."""
    for case, env, lines in (
            ("no portal", WAYLAND, ["hotkey absent", "typing absent", "hold keys wayland"]),
            ("X11 session", {"WAYLAND_DISPLAY": "", "XDG_SESSION_TYPE": "x11"}, ["hotkey x11", "typing x11"])):
        folder = tempfile.mkdtemp(prefix="wayland-none-", dir=os.environ.get("QUORVEL_RIG_DIR"))
        program = Program(binary, env={**test_env(folder, models), **env})
        try:
            wait_for("the paths to be logged", lambda: all(LINES[name] in program.log() for name in lines))
            assert "Wayland" not in program.log() or env is WAYLAND, program.log()
            entry = os.path.join(folder, "data", "applications", f"{APP_ID}.desktop")
            if env is WAYLAND:
                assert_lines(program.log(), "not registered")
            else:
                assert "[quorvel] the desktop portal" not in program.log() and not os.path.exists(entry), program.log()
            assert program.stop() == 0, program.log()
            print(f"{case}: ok")
        finally:
            if program.alive():
                program.proc.kill()


def main(part, binary, target_binary, model_writer, fake_portal, rig):
    if part == "none":
        no_portal(binary, models=fixtures("wayland-", model_writer, rig)[1])
        print("2 passed, 0 failed")
        return
    folder, models, speech = fixtures("wayland-", model_writer, rig)
    args = (binary, target_binary, models, rig, speech, fake_portal)
    if part == "paths":
        portal_paths(*args)
        print("2 passed, 0 failed")
    elif part == "fallbacks":
        x11_fallback("remote input without global shortcuts", *args, ["--no-global-shortcuts"],
                     ["hotkey absent", "typing portal"], True)
        for code in (1, 2):
            x11_fallback(f"a desktop whose dialogs answer {code}", *args, [f"--refuse={code}"],
                         ["hotkey refused", "typing refused"], False)
        x11_fallback("a portal without the host registry", *args, ["--no-registry"],
                     ["not registered", "hotkey no app id", "typing portal"], True)
        print("4 passed, 0 failed")
    elif part == "identity":
        launcher_app_id(*args)
        renewal_refused(*args)
        print("2 passed, 0 failed")
    else:
        raise SystemExit(f"unknown part {part}")


if __name__ == "__main__":
    main(*sys.argv[1:])
