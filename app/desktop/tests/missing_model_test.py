"""The program started with no model anywhere and no download address: the bar says the model is
missing and keeps saying so, through the start's own return to idle and after a hold comes and
goes, and it does not hide while it does.

    missing_model_test.py QUORVEL"""
import os
import subprocess
import sys
import tempfile
import time

from dictation_test import events
from harness import Program, geometry, wait_for, window_id

MISSING = "The speech model is missing."


def last_phase(program):
    phases = events(program.log(), "bar-phase")
    return phases[-1] if phases else None


def shows_missing(program):
    phase = last_phase(program)
    return phase if phase and phase["phase"] == "error" and phase["text"].startswith(MISSING) else None


def main(binary):
    folder = tempfile.mkdtemp(prefix="missing-model-", dir=os.environ.get("QUORVEL_RIG_DIR"))
    # A hide delay short enough to be passed several times over while the test looks.
    program = Program(binary, config={"onboarded": True, "hud_idle_hide_s": 1},
                      env={"QUORVEL_TRACE_EVENTS": "1", "TAMSIK_MODEL_DIR": os.path.join(folder, "no-such-folder"),
                           "XDG_DATA_HOME": os.path.join(folder, "data")})
    try:
        bar = wait_for("the bar window", lambda: window_id("Quorvel bar"))
        wait_for("the loader's failure", lambda: "[engine] no download address is set" in program.log())
        error = wait_for("the bar to say the model is missing", lambda: shows_missing(program))
        assert "Put parakeet-tdt-0.6b-v3-Q4_K_M.gguf into " in error["text"], error
        # The window manager maps the bar a moment after the program shows it.
        wait_for("the bar to show", lambda: geometry(bar)["map_state"] == "IsViewable")
        time.sleep(3)  # the start's idle timer and its hide delay, twice over
        assert last_phase(program) == error, events(program.log(), "bar-phase")
        assert geometry(bar)["map_state"] == "IsViewable", "the bar hid its error"

        # A hold too short to transcribe: recording, then the sentence again where idle would be.
        shown = len(events(program.log(), "bar-phase"))
        subprocess.run(["xte", "key F9"], check=True)
        wait_for("the hold to end", lambda: '[event] hold-ended {"held_ms"' in program.log())
        wait_for("the sentence again", lambda: len(events(program.log(), "bar-phase")) > shown + 1
                 and shows_missing(program))
        after = [p["phase"] for p in events(program.log(), "bar-phase")[shown:]]
        assert after[0] == "recording" and "idle" not in after, after
        time.sleep(2)
        assert last_phase(program) == error, events(program.log(), "bar-phase")
        assert geometry(bar)["map_state"] == "IsViewable", "the bar hid its error"
        assert program.stop() == 0
    finally:
        if program.alive():
            program.proc.kill()
    print("the missing model on the bar: ok")


if __name__ == "__main__":
    main(*sys.argv[1:])
