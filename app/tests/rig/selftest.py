"""Checks that a rig gives a working display, window manager and microphone, and that the first
window mapped in it gets the focus without help."""
import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

RIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rig")


def rig_module():
    loader = importlib.machinery.SourceFileLoader("rig", RIG)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("rig", loader))
    loader.exec_module(module)
    return module


def check_first_window_focused():
    """A window mapped first thing gets the input focus and is named active, with no event to wake
    the window manager but the map itself."""
    rig = rig_module()
    with rig.Display(os.environ["DISPLAY"]) as d:
        win = d.x11.XCreateSimpleWindow(d.dpy, d.root, 0, 0, 64, 64, 0, 0, 0)
        d.x11.XMapWindow(d.dpy, win)
        d.x11.XSync(d.dpy, 0)
        deadline = time.monotonic() + 20
        while not (d.focus() == win and d.windows("_NET_ACTIVE_WINDOW")[:1] == [win]):
            assert time.monotonic() < deadline, f"the first window did not get the focus; it is on {d.focus():#x}"
            time.sleep(0.05)
        d.x11.XDestroyWindow(d.dpy, win)
        d.x11.XSync(d.dpy, 0)


def rms_db(samples):
    x = samples.astype(np.float64) / 32768.0
    return 20 * np.log10(np.sqrt(np.mean(x * x)))


def main():
    subprocess.run(["xdpyinfo"], check=True, stdout=subprocess.DEVNULL)
    wm = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True)
    assert "window id" in wm.stdout, "no window manager"
    check_first_window_focused()
    default = subprocess.run(["pactl", "get-default-source"], capture_output=True, text=True).stdout
    assert default.strip() == "mic", f"default source is {default!r}"

    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "speech.wav")
        subprocess.run([sys.executable, RIG, "speech", "This is the rig's microphone.", wav], check=True)
        expected = np.frombuffer(subprocess.run(
            ["sox", wav, "-t", "raw", "-r", "48000", "-c", "1", "-b", "16", "-e", "signed-integer", "-"],
            check=True, capture_output=True).stdout, dtype="<i2")
        # Capture first: the pipe source serves whatever was written before a reader came.
        rec = subprocess.Popen(["parec", "--device=mic", "--format=s16le", "--rate=48000",
                                "--channels=1", "--raw", "--latency-msec=20"], stdout=subprocess.PIPE)
        captured = bytearray()
        reader = threading.Thread(target=lambda: captured.extend(rec.stdout.read()))
        reader.start()
        subprocess.run([sys.executable, RIG, "feed", wav], check=True)
        rec.terminate()
        reader.join(timeout=10)
        rec.wait(timeout=10)
    got = np.frombuffer(bytes(captured[: len(captured) // 2 * 2]), dtype="<i2")
    assert len(got) >= 0.9 * len(expected), f"captured {len(got)} of {len(expected)} samples"
    diff = abs(rms_db(got[: len(expected)]) - rms_db(expected))
    assert diff < 1.0, f"captured level differs by {diff:.2f} dB"
    print("rig selftest: display, window manager and microphone work")


if __name__ == "__main__":
    main()
