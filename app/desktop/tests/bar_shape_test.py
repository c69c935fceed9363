"""The bar over a desktop of one known colour, as the screen shows it: where nothing composites
(the rig's openbox) the window is cut to the pill, so the desktop's own pixels show around it in
every phase and size the page gives it, and no picture taken while the pill grows shows black
around it; with a compositing manager (xcompmgr) started while the program runs the cut is dropped
and the see-through window blends with the desktop; when the compositor goes, the cut returns.
Clicks pass through the bar throughout. Screenshots go to the output folder.

    bar_shape_test.py QUORVEL HELLO_WORLD_MODEL OUT_DIR"""
import contextlib
import os
import signal
import subprocess
import sys
import time

from harness import (Program, ScreenReader, bounding_shape_rectangles, close_window, geometry, grab_key,
                     input_shape_rectangles, solid_desktop, wait_for, window_id, work_area)

DESKTOP = (0x2A, 0x9D, 0x8F)
PILL = (0xFF, 0xFF, 0xFF)  # the light scheme's elevated colour
WIDTH, HEIGHT = 280, 44
CUT = "[quorvel] the desktop does not composite windows: the bar is cut to its pill"
SEE_THROUGH = "[quorvel] the desktop composites windows: the bar is see-through"
IDLE = 36
# Neither the idle nor the recording pill of the light scheme has a pixel this dark: one in a picture
# of the bar lies outside the pill, where the window shows what was never painted.
BLACK = 0x28


def bar_pixels(bar, path):
    """The bar's 280 by 44 pixels as the screen shows them (rows of RGB tuples); the whole screen
    is saved as `path`."""
    subprocess.run(["import", "-window", "root", path], check=True)
    g = geometry(bar)
    crop = f"{WIDTH}x{HEIGHT}+{g['x']}+{g['y']}"
    raw = subprocess.run(["convert", path, "-crop", crop, "+repage", "-depth", "8", "rgb:-"], capture_output=True,
                         check=True).stdout
    assert len(raw) == WIDTH * HEIGHT * 3, len(raw)
    return [[tuple(raw[(y * WIDTH + x) * 3:(y * WIDTH + x) * 3 + 3]) for x in range(WIDTH)] for y in range(HEIGHT)]


def near(a, b, tolerance=3):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def pill_problems(pixels, x0, x1):
    """What is wrong with the picture of a pill from x0 to x1 (continuous coordinates) with round
    ends of radius 22, or half its width when narrower: the pixels just outside its outline must be
    the desktop's, those inside its own background. Empty when the picture is right."""
    r = min(22, (x1 - x0) / 2)
    mid = HEIGHT / 2
    corners = {"top left": (x0 + r, r, -1, -1), "top right": (x1 - r, r, 1, -1),
               "bottom left": (x0 + r, HEIGHT - r, -1, 1), "bottom right": (x1 - r, HEIGHT - r, 1, 1)}
    outside = {"left of the pill": (x0 - 3, mid), "right of the pill": (x1 + 2, mid),
               "the window's top left": (0, 0), "the window's bottom right": (WIDTH - 1, HEIGHT - 1)}
    # The label may run into the right end's inset; the curves' insides are checked there.
    inside = {"the left end": (x0 + 5, mid), "the top edge": (WIDTH / 2, 3), "the bottom edge": (WIDTH / 2, HEIGHT - 4)}
    for name, (cx, cy, sx, sy) in corners.items():
        # The box's corner, a point just beyond the curve half-way round it, and one just within.
        outside[f"the box's {name} corner"] = (cx + sx * (r - 1), cy + sy * (r - 1))
        outside[f"beyond the {name} curve"] = (cx + sx * (r + 2.5) * 0.7071, cy + sy * (r + 2.5) * 0.7071)
        inside[f"within the {name} curve"] = (cx + sx * (r - 4) * 0.7071, cy + sy * (r - 4) * 0.7071)
    problems = []
    for points, colour, whose in ((outside, DESKTOP, "the desktop's"), (inside, PILL, "the pill's")):
        for what, (x, y) in points.items():
            x, y = int(x), int(y)
            if not (0 <= x < WIDTH and 0 <= y < HEIGHT):
                continue
            if not near(pixels[y][x], colour):
                problems.append(f"{what} ({x},{y}) is {pixels[y][x]}, not {whose} {colour}")
    return problems


def pill_extent(pixels):
    """The first and last column of the middle row that are not the desktop's."""
    row = pixels[HEIGHT // 2]
    columns = [x for x, p in enumerate(row) if not near(p, DESKTOP)]
    return (columns[0], columns[-1]) if columns else None


def shows_pill(bar, path, width=None, between=None):
    """Waits until the screen shows the pill alone, `width` wide, or settled at a width `between`
    the two given (the same in two pictures running), and returns its width."""
    last = []
    seen_before = []

    def check():
        pixels = bar_pixels(bar, path)
        extent = pill_extent(pixels)
        if not extent:
            last[:] = ["no pill on the screen"]
            return None
        seen = extent[1] - extent[0] + 1
        settled = seen_before[-1:] == [seen]
        seen_before.append(seen)
        if abs(extent[0] + extent[1] + 1 - WIDTH) > 2:
            last[:] = [f"the pill is not centred: columns {extent}"]
            return None
        if width is not None and abs(seen - width) > 2:
            last[:] = [f"the pill is {seen} wide, not {width}"]
            return None
        if between is not None and not (between[0] < seen < between[1] and settled):
            last[:] = [f"the pill is {seen} wide, not settled between {between}"]
            return None
        x0, x1 = ((WIDTH - width) / 2, (WIDTH + width) / 2) if width is not None else (extent[0], extent[1] + 1)
        last[:] = pill_problems(pixels, x0, x1)
        return None if last else seen

    try:
        return wait_for(os.path.basename(path), check, timeout_s=30)
    except AssertionError as e:
        raise AssertionError(f"{e}: {'; '.join(last)}") from None


def save_picture(pixels, path):
    ppm = b"P6 %d %d 255\n" % (WIDTH, HEIGHT) + bytes(c for row in pixels for p in row for c in p)
    subprocess.run(["convert", "ppm:-", path], input=ppm, check=True)


def grows_without_black(bar, out, name, recording, rounds):
    """Holds the right Alt key `rounds` times from the idle pill until it has settled `recording`
    wide, then lets go until it is idle again, reading the bar's pixels all the while as fast as the
    display gives them. Fails on the first picture with a black pixel (saved as OUT/name-black.png),
    and when no picture caught the pill between its two widths."""
    g = geometry(bar)
    with ScreenReader() as screen:
        def width():
            pixels = screen.read(g["x"], g["y"], WIDTH, HEIGHT)
            black = [(x, y) for y, row in enumerate(pixels) for x, p in enumerate(row) if max(p) < BLACK]
            if black:
                path = os.path.join(out, f"{name}-black.png")
                save_picture(pixels, path)
                raise AssertionError(f"{len(black)} black pixels around the pill, the first at {black[0]}: {path}")
            extent = pill_extent(pixels)
            return extent[1] - extent[0] + 1 if extent else 0

        def read_until(wanted):
            """The pill's widths, read until three running are `wanted`."""
            seen = []
            deadline = time.monotonic() + 30
            while len(seen) < 3 or any(abs(w - wanted) > 2 for w in seen[-3:]):
                assert time.monotonic() < deadline, f"the pill did not settle {wanted} wide: {seen[-5:]}"
                seen.append(width())
            return seen

        growing = 0
        read_until(IDLE)
        for _ in range(rounds):
            with held("Alt_R"):
                growing += sum(1 for w in read_until(recording) if IDLE + 2 < w < recording - 2)
            read_until(IDLE)
    assert growing > 0, "no picture caught the pill growing"
    print(f"{name}: {growing} pictures of the pill growing, none with black")


@contextlib.contextmanager
def held(key):
    """The key held down for the block."""
    subprocess.run(["xte", f"keydown {key}"], check=True)
    try:
        yield
    finally:
        subprocess.run(["xte", f"keyup {key}"], check=True)


def main(binary, model_writer, out):
    os.makedirs(out, exist_ok=True)
    models = os.path.join(os.environ["QUORVEL_RIG_DIR"], "models")
    subprocess.run([model_writer, models], check=True)
    desktop = solid_desktop(DESKTOP)
    # Another program holds F9: the bar says so until a hold (by the right Alt key) comes.
    other = grab_key("F9")
    compositor = None
    program = Program(binary, config={"onboarded": True, "hud_idle_hide_s": 0, "scheme": "light"},
                      env={"QUORVEL_TRACE_EVENTS": "1", "TAMSIK_MODEL_DIR": models})
    try:
        hub = wait_for("the hub window", lambda: window_id("Quorvel"))
        bar = wait_for("the bar window", lambda: window_id("Quorvel bar"))
        close_window(hub)  # nothing but the desktop behind the bar
        wait_for("the hub to close", lambda: window_id("Quorvel") is None)
        assert CUT in program.log(), program.log()
        x0, y0, w, h = work_area()
        placed = (x0 + (w - WIDTH) // 2, y0 + h - HEIGHT - 72)
        wait_for("the bar to show in its place",
                 lambda: (lambda g: g["map_state"] == "IsViewable" and (g["x"], g["y"]) == placed)(geometry(bar)))

        wait_for("the hot key's error", lambda: '"phase":"error","text":"F9 is in use by another app"' in program.log())
        error = shows_pill(bar, os.path.join(out, "bar-cut-error.png"), between=(150, 260))
        assert bounding_shape_rectangles(bar) > 1, "the window is not cut"
        with held("Alt_R"):
            wait_for("recording", lambda: '"phase":"recording"' in program.log())
            # 44 + 61 + 8 and the label's width, which the font decides.
            recording = shows_pill(bar, os.path.join(out, "bar-cut-recording.png"), between=(150, 220))
        assert recording != error, (recording, error)
        shows_pill(bar, os.path.join(out, "bar-cut-idle.png"), IDLE)
        assert input_shape_rectangles(bar) == 0, "the bar catches clicks"
        grows_without_black(bar, out, "bar-cut-growing", recording, 6)

        # A compositor arrives: the cut goes, the see-through window shows the pill alone.
        compositor = subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the see-through bar", lambda: SEE_THROUGH in program.log())
        assert bounding_shape_rectangles(bar) == 1, "the window is still cut under a compositor"
        shows_pill(bar, os.path.join(out, "bar-composited-idle.png"), IDLE)
        grows_without_black(bar, out, "bar-composited-growing", recording, 2)
        with held("Alt_R"):
            shows_pill(bar, os.path.join(out, "bar-composited-recording.png"), recording)
        assert input_shape_rectangles(bar) == 0, "the bar catches clicks"

        # It goes: the cut returns.
        compositor.terminate()
        compositor.wait(timeout=10)
        compositor = None
        wait_for("the cut again", lambda: program.log().count(CUT) == 2)
        shows_pill(bar, os.path.join(out, "bar-cut-again-idle.png"), IDLE)
        grows_without_black(bar, out, "bar-cut-again-growing", recording, 3)
        assert input_shape_rectangles(bar) == 0, "the bar catches clicks"
        assert program.stop(signal.SIGTERM) == 0
    finally:
        if compositor:
            compositor.kill()
            compositor.wait()
        if program.alive():
            program.proc.kill()
        other.close()
        desktop.close()
    print("the bar without and with a compositor: ok")


if __name__ == "__main__":
    main(*sys.argv[1:])
