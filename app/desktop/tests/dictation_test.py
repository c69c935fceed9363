"""The real program dictates end to end: a hold key goes down while the pipe source plays speech,
goes up, and the forced transcript of a tiny parakeet model appears exactly in a focused GTK entry,
in history.jsonl and in stats.json; the bar goes recording, transcribing, done and back to idle.
By the function key and by a modifier hold key, and by each injection method (chosen through the
page bridge under WebDriver) and by keys changed in the settings meanwhile; SIGTERM then leaves
no process behind. A hot key that another
program holds is reported at start and stays on the bar.

    dictation_test.py keys|methods QUORVEL INJECT_TARGET HELLO_WORLD_MODEL RIG"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile

from harness import Driver, Program, descendants, driver_ready, free_port, grab_key, wait_for

TEXT = "Hello world"  # what the model spells on any audio, after clean-up


def test_env(folder, models, settings=None):
    """The program's settings (written here), history and data in `folder`; it logs the events it
    sends."""
    config = os.path.join(folder, "config.json")
    with open(config, "w") as f:
        json.dump(settings or {}, f)
    # Two compute threads: on a busy shared machine more only wait on each other.
    return {"TAMSIK_CONFIG": config, "TAMSIK_MODEL_DIR": models, "XDG_DATA_HOME": os.path.join(folder, "data"),
            "QUORVEL_TRACE_EVENTS": "1", "QUORVEL_ENGINE_THREADS": "2"}


def events(log, name):
    """The payloads of event `name` in the program's log, in order."""
    found = []
    for line in log.splitlines():
        m = re.match(r"\[event\] (\S+) (.*)$", line)
        if m and m.group(1) == name:
            found.append(json.loads(m.group(2)))
    return found


def bar_phases(log):
    return [p["phase"] for p in events(log, "bar-phase")]


def clipboard():
    return subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True).stdout


class Target:
    """A GTK entry (a text view with "--lines") that has the keyboard focus; its text is written to
    a file on every change."""

    def __init__(self, binary, folder, *args):
        self.out = os.path.join(tempfile.mkdtemp(dir=folder), "entry.txt")
        self.proc = subprocess.Popen([binary, self.out, *args])
        wait_for("the entry to have focus", lambda: os.path.exists(self.out + ".ready"))

    def text(self):
        try:
            with open(self.out, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class Dictation:
    """Holds a key while the microphone plays speech; `log` reads the program's log."""

    def __init__(self, log, rig, speech):
        self.log, self.rig, self.speech = log, rig, speech

    def ready(self):
        wait_for("the engine to warm up", lambda: "[engine] warmup" in self.log())
        wait_for("the hold keys to be watched", lambda: "[modkey] listening for hold keys" in self.log())

    def hold(self, key):
        """One hold; answers its "hold-ended" payload."""
        before = len(events(self.log(), "hold-ended"))
        started = len(events(self.log(), "hold-started"))
        subprocess.run(["xte", f"keydown {key}"], check=True)
        # The capture starts with the hold; only then may the source be fed (it has no clock).
        wait_for("the recording to start", lambda: len(events(self.log(), "hold-started")) > started)
        subprocess.run([sys.executable, self.rig, "feed", self.speech], check=True)
        subprocess.run(["xte", f"keyup {key}"], check=True)
        ended = wait_for("the hold to end", lambda: events(self.log(), "hold-ended")[before:])
        assert len(ended) == 1 and ended[0]["too_short"] is False and ended[0]["text"] == TEXT, (ended, self.log())
        return ended[0]


def check_history_and_stats(folder, count):
    """`count` dictations of TEXT are in the history and the statistics (kept beside the settings)."""
    with open(os.path.join(folder, "history.jsonl"), encoding="utf-8") as f:
        lines = [json.loads(line) for line in f.read().splitlines()]
    assert [line["text"] for line in lines] == [TEXT] * count, lines
    with open(os.path.join(folder, "stats.json"), encoding="utf-8") as f:
        stats = json.load(f)
    assert stats["dictations"] == count and stats["words"] == 2 * count, stats


def by_hold_key(case, binary, target_binary, models, rig, speech, key, config):
    """One dictation by `key`, then SIGTERM: nothing of the program is left."""
    folder = tempfile.mkdtemp(prefix="dictation-", dir=os.environ.get("QUORVEL_RIG_DIR"))
    program = Program(binary, env=test_env(folder, models, config))
    target = None
    try:
        dictation = Dictation(program.log, rig, speech)
        dictation.ready()
        assert bar_phases(program.log())[:1] == ["idle"], program.log()
        target = Target(target_binary, folder)

        ended = dictation.hold(key)
        assert ended["report"]["ok"] is True and ended["report"]["method"] == "type-text", ended
        wait_for("the text in the entry", lambda: target.text() == TEXT)
        check_history_and_stats(folder, 1)

        # The result stays on the bar for 2.2 s, then the bar is idle again.
        wait_for("the bar to go idle", lambda: bar_phases(program.log())[-1] == "idle")
        phases = bar_phases(program.log())
        assert phases[phases.index("recording"):] == ["recording", "transcribing", "done", "idle"], phases
        done = [p for p in events(program.log(), "bar-phase") if p["phase"] == "done"]
        assert done == [{"phase": "done", "text": TEXT}], done

        pids = descendants(program.proc.pid)
        assert program.stop() == 0, program.log()
        wait_for("the program's children to end", lambda: not any(os.path.exists(f"/proc/{p}") for p in pids))
        print(f"{case}: ok")
    finally:
        if target:
            target.close()
        if program.alive():
            program.proc.kill()


def by_each_method(binary, target_binary, models, rig, speech):
    """The program started by the WebDriver; its page chooses each injection method in turn."""
    folder = tempfile.mkdtemp(prefix="dictation-methods-", dir=os.environ.get("QUORVEL_RIG_DIR"))
    log_path = os.path.join(folder, "quorvel.log")
    port = free_port()
    with open(log_path, "wb") as log:
        # The driver starts the program with its own environment; the program's output joins its own.
        driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"],
                                       env={**os.environ, **test_env(folder, models)}, stdout=log,
                                       stderr=subprocess.STDOUT)

    def read_log():
        with open(log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    driver = Driver(port)
    try:
        wait_for("the WebDriver", lambda: driver_ready(driver))
        driver.start(binary)
        assert driver.call("POST", "/url", {"url": "quorvel://app/shell.html"}) is None
        dictation = Dictation(read_log, rig, speech)
        dictation.ready()

        subprocess.run(["xclip", "-selection", "clipboard"], input="kept", text=True, check=True)
        for count, method in enumerate(("type-text", "type-keys", "clipboard-paste", "clipboard-only"), 1):
            answer = driver.script('window.quorvel.invoke("set_method", {method: arguments[0]}).then(done, done);',
                                   method)
            assert answer is None, (method, answer)
            target = Target(target_binary, folder)
            try:
                ended = dictation.hold("F9")
                assert ended["report"]["ok"] is True and ended["report"]["method"] == method, ended
                if method == "clipboard-only":
                    assert wait_for("the text on the clipboard", lambda: clipboard() == TEXT)
                    assert target.text() == "", target.text()
                else:
                    wait_for(f"the text in the entry by {method}", lambda: target.text() == TEXT)
                if method == "clipboard-paste":
                    wait_for("the clipboard to be given back", lambda: clipboard() == "kept")
            finally:
                target.close()
            check_history_and_stats(folder, count)
            print(f"{method}: ok")

        # Changed keys in the settings move the hot key's grab and the modifier hold keys at once.
        answer = driver.script('window.quorvel.invoke("config_set", {patch: arguments[0]}).then(() => done(null), done);',
                               {"hotkey": "f10", "hold_keys": ["left_option"]})
        assert answer is None, answer
        assert driver.script('window.quorvel.invoke("set_method", {method: "type-text"}).then(done, done);') is None
        target = Target(target_binary, folder)
        try:
            for typed, key in enumerate(("F10", "Alt_L"), 1):
                dictation.hold(key)
                wait_for(f"the text by {key}", lambda: target.text() == TEXT * typed)
        finally:
            target.close()
        check_history_and_stats(folder, 6)
        print("keys changed in the settings: ok")
        # Closing the session closes the window; the program goes on, as after closing the hub.
        program_exe = os.path.realpath(binary)
        programs = [p for p in descendants(driver_proc.pid) if os.path.realpath(f"/proc/{p}/exe") == program_exe]
        assert len(programs) == 1, programs
        pids = descendants(programs[0]) + programs
        driver.call("DELETE", "")
        driver.session = None
        os.kill(programs[0], signal.SIGTERM)
        wait_for("the program to end", lambda: not any(os.path.exists(f"/proc/{p}") for p in pids))
    finally:
        driver_proc.terminate()
        driver_proc.wait(timeout=30)


def hotkey_in_use(binary, models):
    """Another program holds F9: the start says so in the log and on the bar, and the bar keeps
    saying so (no return to idle follows)."""
    folder = tempfile.mkdtemp(prefix="dictation-in-use-", dir=os.environ.get("QUORVEL_RIG_DIR"))
    other = grab_key("F9")
    program = Program(binary, env=test_env(folder, models))
    try:
        error = {"phase": "error", "text": "F9 is in use by another app"}
        wait_for("the bar to show the error", lambda: error in events(program.log(), "bar-phase"))
        assert re.search(r"\[hotkey\] register F9 failed \(.+\): F9 is in use by another app, probably another "
                         r"Quorvel or an older Tamsik\.", program.log()), program.log()
        wait_for("the engine to warm up", lambda: "[engine] warmup" in program.log())
        assert events(program.log(), "bar-phase")[-1] == error, program.log()
        assert program.stop() == 0
        print("hot key in use: ok")
    finally:
        other.close()
        if program.alive():
            program.proc.kill()


def fixtures(prefix, model_writer, rig):
    """A fresh folder with the tiny model and the spoken words the dictations use."""
    folder = tempfile.mkdtemp(prefix=prefix, dir=os.environ.get("QUORVEL_RIG_DIR"))
    models = os.path.join(folder, "models")
    subprocess.run([model_writer, models], check=True)
    speech = os.path.join(folder, "speech.wav")
    subprocess.run([sys.executable, rig, "speech", "Hello world. This is a dictation test.", speech], check=True)
    return folder, models, speech


def main(part, binary, target_binary, model_writer, rig):
    folder, models, speech = fixtures("dictation-", model_writer, rig)

    if part == "keys":
        by_hold_key("function key", binary, target_binary, models, rig, speech, "F9", {})
        by_hold_key("modifier key", binary, target_binary, models, rig, speech, "Alt_R",
                    {"hold_keys": ["right_option"]})
        hotkey_in_use(binary, models)
        print("3 passed, 0 failed")
    else:
        by_each_method(binary, target_binary, models, rig, speech)
        print("5 passed, 0 failed")


if __name__ == "__main__":
    main(*sys.argv[1:])
