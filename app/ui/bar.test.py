"""The bar page in the real program, driven through WebKitGTK's WebDriver inside a rig: a dictation
by F9 with speech on the microphone paints recording with moving level bars, transcribing, done
with the dictated text and idle again, as the core's "bar-phase" events in the log say; a phase
the core sent at start, before the page had loaded (the hot key held by another program), is
painted once it has; with no microphone at all, a hold shows the capture's sentence, which sends the
user to the desktop's sound settings. Screenshots of each phase go to the output folder.

  bar.test.py PROGRAM HELLO_WORLD_MODEL RIG OUT_DIR
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop", "tests"))
from dictation_test import TEXT, Dictation, events, test_env  # noqa: E402
from harness import grab_key, key_is_free, screenshot, wait_for, webdriver_session  # noqa: E402

BAR = "quorvel://app/bar.html"

# Keeps each phase and label the page paints, and the tallest level bar while recording.
WATCH = """
const pill = document.getElementById("pill");
const label = document.getElementById("label");
const bars = [...document.querySelectorAll("#wave span")];
const now = () => [pill.dataset.phase, label.textContent];
window.painted = [now()];
window.tallest = 0;
new MutationObserver(() => {
  const last = window.painted.at(-1);
  const [phase, text] = now();
  if (last[0] !== phase || last[1] !== text) window.painted.push([phase, text]);
  if (phase === "recording") {
    for (const bar of bars) window.tallest = Math.max(window.tallest, parseFloat(bar.style.height) || 0);
  }
}).observe(pill, {attributes: true, childList: true, characterData: true, subtree: true});
done();
"""

PAINTED = 'done([document.getElementById("pill").dataset.phase, document.getElementById("label").textContent]);'


def open_bar(driver):
    driver.call("POST", "/url", {"url": BAR})
    wait_for("the bar page", lambda: driver.script('done(document.title === "Quorvel bar" && !!window.quorvel);'))
    # The view stands for the bar window; the picture shows the pill at its own size when the
    # driver may resize the window.
    driver.call("POST", "/window/rect", {"width": 280, "height": 44})


# The laid-out boxes, relative to the pill's left edge, once the transitions have ended.
LAYOUT = """
const settled = () => document.getAnimations().filter((a) => a.playState === "running"
  && a.effect.getTiming().iterations !== Infinity).length === 0;
const measure = () => {
  const pill = document.getElementById("pill").getBoundingClientRect();
  const box = (el) => { const r = el.getBoundingClientRect(); return [r.left - pill.left, r.right - pill.left]; };
  const label = document.getElementById("label");
  const text = document.createRange();
  text.selectNodeContents(label);
  done({pill: pill.width, dot: box(document.querySelector(".dot")), wave: box(document.getElementById("wave")),
        label: box(label), text: box(text), clipped: label.scrollWidth > label.clientWidth});
};
// Settled at one width in two readings a frame apart: on a loaded machine a transition may start a
// frame late, and two readings between the same frames see the same sample of a running one.
const widths = () => ["pill", "label"].map((id) => document.getElementById(id).getBoundingClientRect().width).join();
const frame = (then) => requestAnimationFrame(() => requestAnimationFrame(then));
const wait = (last) => frame(() => { const now = widths(); settled() && now === last ? measure() : setTimeout(() => wait(now), 20); });
wait(NaN);
"""


def lays_out_each_phase(driver):
    """The pill's insets as the page lays them out: the idle dot centred, the wave 61 wide only
    while recording, the label whole and 14 from the pill's right end."""
    def paint(phase, text):
        driver.script('window.quorvel.dispatch("bar-phase", {phase: arguments[0], text: arguments[1]}); done();',
                      phase, text)
        return driver.script(LAYOUT)

    idle = paint("idle", None)
    assert idle["pill"] == 36 and abs(sum(idle["dot"]) / 2 - 18) <= 0.5, idle
    for phase, text, wave in [("error", "F9 is in use by another app", 0), ("recording", None, 61),
                              ("done", "Hello world", 0)]:
        got = paint(phase, text)
        label_left = 14 + 16 + wave
        assert abs(got["wave"][1] - got["wave"][0] - wave) <= 0.5, (phase, got)
        assert abs(got["label"][0] - label_left) <= 0.5, (phase, got)
        assert abs(got["pill"] - got["label"][1] - 14) <= 0.5, f"the right inset is not 14 px: {phase} {got}"
        assert not got["clipped"] and got["text"][1] <= got["label"][1] + 0.5, f"the label is cut: {phase} {got}"
        assert got["text"][0] >= label_left + 8 - 0.5, f"the label is not 8 from the mark or wave: {phase} {got}"


def follows_a_dictation(binary, models, rig, speech, out):
    folder = tempfile.mkdtemp(prefix="bar-", dir=os.environ.get("QUORVEL_RIG_DIR"))
    log_path = os.path.join(folder, "quorvel.log")

    def log():
        with open(log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    wait_for("F9 to be let go by the last program", lambda: key_is_free("F9"))
    with webdriver_session(binary, test_env(folder, models, {"onboarded": True}), log_path) as driver:
        open_bar(driver)
        driver.script(WATCH)
        dictation = Dictation(log, rig, speech)
        dictation.ready()
        dictation.hold("F9")
        wait_for("the bar to go idle", lambda: driver.script("done(window.painted.at(-1)[0] === 'idle');"))
        got = driver.script("done({painted: window.painted, tallest: window.tallest});")
        expected = [["recording", "Listening"], ["transcribing", "Cleaning that up..."], ["done", TEXT], ["idle", ""]]
        painted = got["painted"]
        assert painted[painted.index(["recording", "Listening"]):] == expected, got
        sent = [(p["phase"], p["text"]) for p in events(log(), "bar-phase")]
        sent = sent[sent.index(("recording", None)):]
        assert sent == [("recording", None), ("transcribing", None), ("done", TEXT), ("idle", None)], sent
        # The speech on the microphone moved the level bars above their 3 px floor.
        assert 3 < got["tallest"] <= 19, got

        # Each phase as the core would send it, for the pictures.
        for phase, text in [("recording", None), ("transcribing", None), ("done", TEXT), ("error", None),
                            ("idle", None)]:
            driver.script('window.quorvel.dispatch("bar-phase", {phase: arguments[0], text: arguments[1]});'
                          'for (let i = 0; i < 12; i++) window.quorvel.dispatch("bar-level", {level: 0.7}); done();',
                          phase, text)
            wait_for(f"the {phase} phase", lambda: driver.script(PAINTED)[0] == phase)
            screenshot(driver, out, f"bar-{phase}")
    print("a dictation on the bar: ok")


def shows_the_start_error(binary, models):
    """Another program holds F9: the bar's page, loaded after the start, still shows why."""
    folder = tempfile.mkdtemp(prefix="bar-in-use-", dir=os.environ.get("QUORVEL_RIG_DIR"))
    log_path = os.path.join(folder, "quorvel.log")

    def log():
        with open(log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    other = grab_key("F9")
    try:
        with webdriver_session(binary, test_env(folder, models, {"onboarded": True}), log_path) as driver:
            error = {"phase": "error", "text": "F9 is in use by another app"}
            wait_for("the core to send the error", lambda: error in events(log(), "bar-phase"))
            wait_for("the engine to warm up", lambda: "[engine] warmup" in log())
            assert events(log(), "bar-phase")[-1] == error, log()
            open_bar(driver)
            wait_for("the bar to show the error", lambda: driver.script(PAINTED) == ["error", error["text"]])
            lays_out_each_phase(driver)
    finally:
        other.close()
    print("the start's error on a bar loaded later, and each phase's layout: ok")


NO_MICROPHONE = ("mic error: no microphone found; plug one in or set a default input in your desktop's sound "
                 "settings")


def shows_the_capture_error(binary, models, out):
    """The rig's only source unplugged: a hold by F9 puts the capture's sentence on the bar. Last,
    since the source stays unplugged."""
    folder = tempfile.mkdtemp(prefix="bar-no-mic-", dir=os.environ.get("QUORVEL_RIG_DIR"))
    log_path = os.path.join(folder, "quorvel.log")

    def log():
        with open(log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    subprocess.run(["pactl", "unload-module", "module-pipe-source"], check=True)
    wait_for("F9 to be let go by the last program", lambda: key_is_free("F9"))
    with webdriver_session(binary, test_env(folder, models, {"onboarded": True}), log_path) as driver:
        open_bar(driver)
        wait_for("the engine to warm up", lambda: "[engine] warmup" in log())
        wait_for("no microphone at start", lambda: "[capture] mic not ready: " + NO_MICROPHONE[len("mic error: "):]
                 in log())
        subprocess.run(["xte", "keydown F9", "usleep 400000", "keyup F9"], check=True)
        wait_for("the capture's sentence on the bar", lambda: driver.script(PAINTED) == ["error", NO_MICROPHONE])
        assert {"phase": "error", "text": NO_MICROPHONE} in events(log(), "bar-phase"), log()
        screenshot(driver, out, "bar-no-microphone")
    print("no microphone: the capture's sentence on the bar: ok")


def main(binary, model_writer, rig, out):
    os.makedirs(out, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="bar-", dir=os.environ.get("QUORVEL_RIG_DIR"))
    models = os.path.join(folder, "models")
    subprocess.run([model_writer, models], check=True)
    speech = os.path.join(folder, "speech.wav")
    subprocess.run([sys.executable, rig, "speech", "Hello world. This is a dictation test.", speech], check=True)
    shows_the_start_error(binary, models)
    follows_a_dictation(binary, models, rig, speech, out)
    shows_the_capture_error(binary, models, out)
    print("3 passed, 0 failed")


if __name__ == "__main__":
    main(*sys.argv[1:])
