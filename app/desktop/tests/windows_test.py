"""The program's windows under a real X server and window manager: their properties, the bar's
place, the hot key read at start, closing the hub, and quitting by signal and by Ctrl+Q."""
import os
import signal
import subprocess
import sys
import time

from harness import (Program, close_window, geometry, has_input_focus, input_shape_rectangles, wait_for, window_id,
                     work_area, xprop)


def check_hub(hub):
    # The window exists, with its title and role, before the window manager has mapped it.
    g = wait_for("the hub to show", lambda: (lambda g: g if g["map_state"] == "IsViewable" else None)(geometry(hub)))
    assert (g["width"], g["height"]) == (900, 620), g
    assert g["map_state"] == "IsViewable", g
    hints = xprop(hub, "WM_NORMAL_HINTS")
    assert "minimum size: 640 by 420" in hints, hints
    assert "Client accepts input or input focus: True" in xprop(hub, "WM_HINTS")


def check_bar(bar):
    g = wait_for("the bar to show", lambda: (lambda g: g if g["map_state"] == "IsViewable" else None)(geometry(bar)))
    assert (g["width"], g["height"]) == (280, 44), g
    assert g["depth"] == 32, f"the bar has no alpha channel: {g}"
    x0, y0, w, h = work_area()
    assert (g["x"], g["y"]) == (x0 + (w - 280) // 2, y0 + h - 44 - 72), (g, (x0, y0, w, h))

    state = xprop(bar, "_NET_WM_STATE")
    for flag in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"):
        assert flag in state, state
    motif = xprop(bar, "_MOTIF_WM_HINTS").split("=", 1)[1].replace(" ", "").split(",")
    assert int(motif[0], 16) & 2 and int(motif[2], 16) == 0, f"bar is decorated: {motif}"
    assert "Client accepts input or input focus: False" in xprop(bar, "WM_HINTS")
    hints = xprop(bar, "WM_NORMAL_HINTS")
    assert "minimum size: 280 by 44" in hints and "maximum size: 280 by 44" in hints, hints
    assert "_NET_WM_WINDOW_TYPE_NOTIFICATION" in xprop(bar, "_NET_WM_WINDOW_TYPE")
    assert input_shape_rectangles(bar) == 0, "the bar catches clicks"
    assert hex(bar) not in xprop_root_active(), "the bar took the focus"


def main(binary):
    program = Program(binary)
    try:
        hub = wait_for("the hub window", lambda: window_id("Quorvel"))
        bar = wait_for("the bar window", lambda: window_id("Quorvel bar"))
        check_hub(hub)
        check_bar(bar)
        assert "[hotkey] F9, toggle_mode=false" in program.log(), program.log()
        assert "tamsik-wake" in thread_names(program.proc.pid)

        close_window(hub)
        wait_for("the hub to close", lambda: window_id("Quorvel") is None)
        time.sleep(1)  # give a wrongly wired quit the time to happen
        assert program.alive(), "closing the hub ended the program"
        assert window_id("Quorvel bar") == bar

        assert program.stop(signal.SIGTERM) == 0
        assert window_id("Quorvel bar") is None
    finally:
        if program.alive():
            program.proc.kill()

    program = Program(binary)
    try:
        hub = wait_for("the hub window", lambda: window_id("Quorvel"))
        # The last hub, gone, had the same id, and openbox still names it the active window: the
        # keyboard's focus tells.
        wait_for("the hub to have focus", lambda: hex(hub) in xprop_root_active() and has_input_focus(hub))
        # The window manager marks the hub active a moment before X gives it the keyboard.
        def quit_by_keys():
            subprocess.run(["xte", "keydown Control_L", "key q", "keyup Control_L"], check=True)
            try:
                return program.proc.wait(timeout=3) == 0
            except subprocess.TimeoutExpired:
                return False
        wait_for("Ctrl+Q to quit", quit_by_keys)
    finally:
        if program.alive():
            program.proc.kill()

    program = Program(binary, config={"hotkey": "f25", "toggle_mode": True})
    try:
        wait_for("the hub window", lambda: window_id("Quorvel"))
        assert program.stop(signal.SIGINT) == 0
        log = program.log()
        assert '[hotkey] config hotkey "f25" is not f1..f24; using F9' in log, log
        assert "[hotkey] F9, toggle_mode=true" in log, log
    finally:
        if program.alive():
            program.proc.kill()
    print("desktop windows: all checks held")


def thread_names(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/comm") as f:
            names.append(f.read().strip())
    return names


def xprop_root_active():
    return subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], capture_output=True, text=True).stdout


if __name__ == "__main__":
    main(sys.argv[1])
