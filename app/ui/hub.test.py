"""The hub in the real program, driven through WebKitGTK's WebDriver inside a rig: routing and the
lit navigation row, every page naming only this desktop's keys and facilities, a theme saved
through the popover reaching the settings file, each Settings control reaching it too (the hold
keys by their names here, a stored fn kept), the first-run dialog's focus trap, its steps and its
Escape saving onboarded, the banner for a settings file that does not parse, the window sounds
rendered by the web view's audio engine, the quiet update check silent without an update source,
and the missing speech model's whole message with its folder, which the Copy button puts on the
CLIPBOARD. A screenshot of each page state, light and dark, is kept in the output folder to be
looked at when a page changes.

  hub.test.py PROGRAM OUT_DIR
"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop", "tests"))
from harness import screenshot, wait_for, webdriver_session  # noqa: E402

HUB = "quorvel://app/hub.html"

STATE = """
const root = document.documentElement;
done({title: document.title, theme: root.dataset.theme, scheme: root.dataset.scheme, nav: root.dataset.nav,
      current: [...document.querySelectorAll('#nav a[aria-current="page"]')].map((a) => a.dataset.row),
      host: document.getElementById("page-host").textContent,
      faded: document.getElementById("page-host").classList.contains("faded"),
      banner: document.getElementById("banner").hidden ? null : document.getElementById("banner").textContent,
      status: document.getElementById("status").dataset.state || null});
"""


def state(driver):
    return driver.script(STATE)


def settled(driver, title, host=""):
    """Waits until the page `title` has rendered (its host text starting with `host`) and faded back in."""
    return wait_for(f"the {title} page", lambda: (lambda s: s if s["title"] == title and not s["faded"] and s[
        "host"].startswith(host) else None)(state(driver)))


def check_history(driver, out):
    """Home paints the history file's dictations as cards, newest first."""
    driver.call("POST", "/url", {"url": HUB})
    got = wait_for("the history cards", lambda: driver.script(
        'done([...document.querySelectorAll(".history-card .history-quote")].map((n) => n.textContent));') or None)
    assert len(got) == 2 and "second dictation" in got[0] and "first dictation" in got[1], got
    screenshot(driver, out, "page-home")


# Words of other platforms' keys, settings and programs, which no page of this desktop should use.
FOREIGN = re.compile(r"\b(Windows|macOS|Mac|Option|Command|Cmd|globe|Fn|System Settings|Finder|Dock|Notepad)\b|"
                     r"\.exe\b")


def speaks_linux(driver, page):
    words = driver.script('done(document.body.innerText);')
    found = FOREIGN.findall(words)
    assert not found, (page, found, words)


# Keeps every console.error of the page from now on, in window.errors.
RECORD_ERRORS = """
window.errors = [];
const error = console.error.bind(console);
console.error = (...args) => { window.errors.push(args.map(String).join(" ")); error(...args); };
done();
"""


def check_routes(driver, out):
    driver.call("POST", "/url", {"url": HUB})
    driver.script(RECORD_ERRORS)
    got = settled(driver, "Home - Quorvel", "Today")
    speaks_linux(driver, "home")
    assert got["current"] == ["home"] and got["banner"] is None, got
    assert got["theme"] == "tamsik" and got["nav"] == "full", got
    for fragment, title, row in [("#stats", "Stats - Quorvel", "home"), ("#settings", "Settings - Quorvel", "settings"),
                                 ("#nope", "Home - Quorvel", "home"), ("#dictionary", "Dictionary - Quorvel",
                                                                       "dictionary"),
                                 ("#apps", "Apps - Quorvel", "apps")]:
        driver.script(f'location.hash = {json.dumps(fragment)}; done();')
        got = settled(driver, title)
        assert got["current"] == [row], (fragment, got)
        speaks_linux(driver, fragment)
        screenshot(driver, out, f"page-{fragment[1:]}")
    # Two quick changes: only the second page renders and the host fades back in.
    driver.script('location.hash = "#apps"; setTimeout(() => { location.hash = "#enhance"; done(); }, 20);')
    settled(driver, "Enhance - Quorvel", "Optional rewrite")
    speaks_linux(driver, "#enhance")
    screenshot(driver, out, "page-enhance")
    for scheme in ("dark", "light"):
        driver.script(f'window.quorvel.invoke("config_set", {{patch: {{scheme: "{scheme}"}}}}).then(() => done());')
        wait_for(f"the {scheme} scheme", lambda: state(driver)["scheme"] == scheme)
        screenshot(driver, out, f"hub-{scheme}")


def check_theme_save(driver, out, config_path):
    driver.script('document.getElementById("appearance-button").click(); done();')
    driver.script('document.querySelector(\'input[name="theme"][value="linear-precision"]\').click(); done();')
    wait_for("the saved line", lambda: driver.script(
        'done(document.getElementById("appearance-status").textContent);') == "Saved")
    assert state(driver)["theme"] == "linear-precision"
    with open(config_path, encoding="utf-8") as f:
        assert json.load(f)["theme"] == "linear-precision"
    screenshot(driver, out, "hub-appearance-linear")
    # A save that fails puts back what the file says and tells why in a sentence.
    with open(config_path, encoding="utf-8") as f:
        saved = f.read()
    with open(config_path, "w", encoding="utf-8") as f:
        f.write("{")
    driver.script('document.querySelector(\'input[name="theme"][value="tamsik"]\').click(); done();')
    sentence = ("Couldn't save. The settings file has a mistake in it. Open it from Settings, Advanced, fix it, "
                "then try again.")
    wait_for("the failure sentence", lambda: driver.script(
        'done(document.getElementById("appearance-status").textContent);') == sentence)
    got = driver.script('done([document.documentElement.dataset.theme,'
                        ' document.querySelector(\'input[name="theme"]:checked\').value]);')
    assert got == ["linear-precision", "linear-precision"], got
    with open(config_path, "w", encoding="utf-8") as f:
        f.write(saved)
    # Projection is kept on this computer only, and the navigation narrows through the zoom.
    width = driver.script("done(innerWidth);")
    driver.script('document.querySelector(\'input[name="projection"]\').click(); done();')
    got = driver.script('done([document.documentElement.dataset.projection, document.documentElement.dataset.nav,'
                        ' localStorage.getItem("tm-projection"),'
                        ' document.getElementById("appearance-status").textContent]);')
    assert got == ["on", "compact" if width / 1.4 < 760 else "full", "on", "Saved on this computer"], got
    with open(config_path, encoding="utf-8") as f:
        assert "projection" not in f.read()
    screenshot(driver, out, "hub-projection")
    driver.script('document.querySelector(\'input[name="projection"]\').click();'
                  ' document.getElementById("appearance").dispatchEvent('
                  'new KeyboardEvent("keydown", {key: "Escape", bubbles: true})); done();')
    got = driver.script('done([document.getElementById("appearance-pop").hidden,'
                        ' document.activeElement.id, document.documentElement.dataset.projection]);')
    assert got == [True, "appearance-button", "off"], got


# Each cue rendered by the web view's own audio engine, offline: the graph must be one it accepts,
# sound, stay under the output clipper's ceiling (0.85) and be silent once its layers have stopped.
RENDER_CUES = """
import("./vendor/Tonvale/index.js").then(async (tonvale) => {
  const out = {};
  for (const name of ["tap", "select", "ready", "error"]) {
    const ctx = new OfflineAudioContext(2, 48000, 48000);
    // An offline context runs only once rendering starts; the cue is scheduled before that.
    Object.defineProperty(ctx, "state", {get: () => "running"});
    const synth = tonvale.createTonvale({makeContext: () => ctx, activated: () => true});
    synth.play(name, {emphasis: name === "tap" ? "strong" : "normal"});
    const data = (await ctx.startRendering()).getChannelData(0);
    let peak = 0;
    for (const x of data) peak = Math.max(peak, Math.abs(x));
    let tail = 0;
    for (let i = 40000; i < data.length; i++) tail = Math.max(tail, Math.abs(data[i]));
    out[name] = {peak, tail};
  }
  done(out);
}, (error) => done(String(error)));
"""


def check_cues(driver):
    got = driver.script(RENDER_CUES)
    assert isinstance(got, dict), got
    for name, level in got.items():
        assert 0.01 < level["peak"] < 0.85, (name, level)
        assert level["tail"] < 1e-4, (name, level)


CARD = """
const card = [...document.querySelectorAll("section.card")].find((c) => c.querySelector("h3")?.textContent === arguments[0]);
done(card && {hints: [...card.querySelectorAll("p.hint")].map((p) => p.textContent),
              switches: [...card.querySelectorAll('[role="switch"]')].map((s) => [s.getAttribute("aria-label"),
                                                                             s.getAttribute("aria-checked")])});
"""


def check_settings_words(driver, out):
    """The Settings page names the hold keys as this desktop's keyboards do, has no Fn row, and
    sends the user to the desktop's own sound settings."""
    driver.script('location.hash = "#settings"; done();')
    settled(driver, "Settings - Quorvel")
    hold = driver.script(CARD, "Hold keys")
    # The defaults hold fn and right_option: fn is kept but has no row.
    assert hold == {"hints": ["Hold one of these alone to talk, as well as your hotkey. Pressing another key while "
                              "holding cancels, so Alt shortcuts still work."],
                    "switches": [["Right Alt", "true"], ["Left Alt", "false"], ["Right Super", "false"]]}, hold
    mic = driver.script(CARD, "Microphone")
    assert mic["hints"] == ["Quorvel listens to the microphone your desktop uses by default. To use a different one, "
                            "change it in your desktop's sound settings."], mic
    # The speech model's failure (no model here) is dismissed so that the picture shows the cards.
    driver.script('const close = document.querySelector(".live-close"); if (close && !close.hidden) close.click();'
                  ' [...document.querySelectorAll("section.card")].find((c) => c.querySelector("h3")?.textContent'
                  ' === "Hold keys").scrollIntoView(); done();')
    wait_for("the pill to leave", lambda: driver.script(
        'done(!document.querySelector(".live-pill") || document.querySelector(".live-pill").hidden);'))
    screenshot(driver, out, "page-settings-hold-keys")


def check_settings_save(driver, out, config_path):
    """The Settings page's controls reach the settings file; the window sounds never do."""
    driver.script('location.hash = "#settings"; done();')
    settled(driver, "Settings - Quorvel")
    with open(config_path, encoding="utf-8") as f:
        before = json.load(f).get("strip_fillers", True)
    driver.script('document.querySelector(\'[role="switch"][aria-label="Strip fillers"]\').click(); done();')

    def saved():
        with open(config_path, encoding="utf-8") as f:
            return json.load(f).get("strip_fillers") == (not before)
    wait_for("strip_fillers in the settings file", saved)
    driver.script('document.querySelector(\'[role="switch"][aria-label="Window sounds"]\').click(); done();')
    wait_for("the window sounds choice", lambda: driver.script(
        'done(localStorage.getItem("tamsik.ui-sound.v1"));') is not None)
    with open(config_path, encoding="utf-8") as f:
        assert "sound" not in f.read().replace("sound_cues", "")
    check_settings_round_trips(driver, config_path)
    screenshot(driver, out, "page-settings-saved")


# Each control of the Settings page, changed as a user would, and what reaches the settings file.
ROUND_TRIPS = [
    ("the mode", 'document.querySelector(\'input[name="toggle_mode"][value="toggle"]\').click();', "toggle_mode",
     True),
    ("the processor", 'document.querySelector(\'input[name="device"][value="cpu"]\').click();', "device", "cpu"),
    # The stored fn of the defaults stays in the saved list, in its place.
    ("a hold key", 'document.querySelector(\'[role="switch"][aria-label="Left Alt"]\').click();', "hold_keys",
     ["fn", "right_option", "left_option"]),
    ("the idle dot", 'document.querySelector(\'[role="switch"][aria-label="Show the idle dot"]\').click();',
     "hud_idle_visible", False),
    ("the idle seconds", 'const n = document.querySelector(\'input[type="number"]\'); n.value = "12.5";'
     ' n.dispatchEvent(new Event("change"));', "hud_idle_hide_s", 12),
]


def check_settings_round_trips(driver, config_path):
    def in_file(key):
        with open(config_path, encoding="utf-8") as f:
            return json.load(f).get(key)

    for what, change, key, value in ROUND_TRIPS:
        driver.script(f"{change} done();")
        wait_for(f"{what} in the settings file", lambda: in_file(key) == value)
    # The hot key, captured from a real key press on the page.
    driver.script('[...document.querySelectorAll("button")].find((b) => b.textContent === "Change").click(); done();')
    f10 = "\ue03a"
    assert driver.call("POST", "/actions", {"actions": [{"type": "key", "id": "keys", "actions": [
        {"type": "keyDown", "value": f10}, {"type": "keyUp", "value": f10}]}]}) is None
    wait_for("the hot key in the settings file", lambda: in_file("hotkey") == "f10")
    assert driver.script('done(document.querySelector(".kbd").textContent);') == "F10"
    assert not driver.script('done(document.querySelector(\'[role="alert"]\').textContent);')


FOCUS_TRAP = """
const dialog = document.querySelector('[role="dialog"]');
const items = [...dialog.querySelectorAll("button, input, textarea")].filter((n) => !n.disabled);
items.at(-1).focus();
items.at(-1).dispatchEvent(new KeyboardEvent("keydown", {key: "Tab", bubbles: true, cancelable: true}));
const wrapped = document.activeElement === items[0];
done({wrapped, inert: document.querySelector(".frame").inert, title: dialog.querySelector("h2").textContent});
"""


def check_onboarding(driver, out, config_path):
    """The first-run dialog of a fresh install: it traps focus, and Escape finishes it for good."""
    driver.call("POST", "/url", {"url": HUB})
    wait_for("the first-run dialog", lambda: driver.script('done(!!document.querySelector(\'[role="dialog"]\'));'))
    got = driver.script(FOCUS_TRAP)
    assert got == {"wrapped": True, "inert": True, "title": "Pick your hotkey"}, got
    screenshot(driver, out, "onboarding-step1")
    for step, title in [(2, "Choose how Quorvel listens"), (3, "Try it")]:
        driver.script('document.querySelector(\'[role="dialog"] button.primary\').click(); done();')
        wait_for(f"step {step}", lambda: driver.script(
            'done(document.querySelector(\'[role="dialog"] h2\').textContent);') == title)
        screenshot(driver, out, f"onboarding-step{step}")
    driver.script('document.activeElement.dispatchEvent(new KeyboardEvent("keydown", {key: "Escape", bubbles: true}));'
                  ' done();')

    def onboarded():
        with open(config_path, encoding="utf-8") as f:
            return json.load(f).get("onboarded") is True
    wait_for("onboarded in the settings file", onboarded)
    assert driver.script('done(!document.querySelector(\'[role="dialog"]\') && !document.querySelector(".frame").inert);')


def check_quiet_update_check(driver):
    """The launch check ran (4 s after the load) with no update source: nothing was logged."""
    wait_for("the launch check", lambda: driver.script("done(performance.now() > 6000);"))
    errors = driver.script("done(window.errors);")
    assert not [e for e in errors if "update" in e.lower()], errors


PILL = """
const pill = document.querySelector(".live-pill");
const box = (n) => { const r = n.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
const whole = (n) => n.scrollWidth <= n.clientWidth && n.scrollHeight <= n.clientHeight;
const line = pill.querySelector(".live-line"), path = pill.querySelector(".live-path");
done({phase: pill.dataset.phase, hidden: pill.hidden, line: line.textContent, path: path.textContent,
      pathShown: !pill.querySelector(".live-place").hidden, whole: [whole(line), whole(path), whole(pill)],
      boxes: {pill: box(pill), line: box(line), path: box(path), view: [0, 0, innerWidth, innerHeight]},
      select: getComputedStyle(path).webkitUserSelect || getComputedStyle(path).userSelect});
"""


def inside(inner, outer):
    return outer[0] <= inner[0] and outer[1] <= inner[1] and inner[2] <= outer[2] and inner[3] <= outer[3]


def check_model_missing(driver, out):
    """No model file anywhere and no download address: the hub's pill shows the loader's whole
    sentence, wrapped and not clipped, and the models folder as selectable text that Copy puts on
    the CLIPBOARD."""
    folder = os.path.join(os.environ["XDG_DATA_HOME"], "Quorvel", "models")
    sentence = (f"The speech model is missing. Put parakeet-tdt-0.6b-v3-Q4_K_M.gguf into {folder}, then press Retry "
                "in the Quorvel window.")
    driver.call("POST", "/url", {"url": HUB})
    settled(driver, "Home - Quorvel", "Today")
    got = wait_for("the failed pill", lambda: (lambda p: p if p["phase"] == "failed" else None)(
        driver.script(PILL) if driver.script('done(!!document.querySelector(".live-pill"));') else {"phase": None}))
    assert got["line"] == f"Failed, {sentence}" and not got["hidden"], got
    assert got["path"] == folder and got["pathShown"], got
    assert got["whole"] == [True, True, True], got
    boxes = got["boxes"]
    for part in ("line", "path"):
        assert inside(boxes[part], boxes["pill"]), (part, boxes)
    assert inside(boxes["pill"], boxes["view"]), boxes
    assert got["select"] not in ("none", ""), got
    # What WebDriver reads as rendered text holds the whole sentence and the folder.
    ref = driver.call("POST", "/element", {"using": "css selector", "value": ".live-pill"})
    rendered = driver.call("GET", f"/element/{next(iter(ref.values()))}/text")
    assert sentence in rendered.replace("\n", " ") and folder in rendered, rendered
    screenshot(driver, out, "hub-model-missing")

    subprocess.run(["xclip", "-selection", "clipboard", "-i", "/dev/null"], check=True, timeout=10)
    button = driver.call("POST", "/element", {"using": "css selector", "value": ".live-copy"})
    assert driver.call("POST", f"/element/{next(iter(button.values()))}/click", {}) is None
    wait_for("the folder on the CLIPBOARD", lambda: subprocess.run(
        ["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=10).stdout == folder)
    assert driver.script('done(document.querySelector(".live-copy").textContent);') == "Copied"


def check_unreadable_settings(driver, out):
    driver.call("POST", "/url", {"url": HUB})
    got = wait_for("the banner", lambda: (lambda s: s if s["banner"] else None)(state(driver)))
    assert got["banner"].startswith("Quorvel couldn't read its settings file ("), got
    assert got["banner"].endswith("). Fix the file or move it somewhere else, then reopen Quorvel. Nothing was changed.")
    assert got["status"] == "error", got
    settled(driver, "Home - Quorvel")
    screenshot(driver, out, "hub-unreadable-settings")


def session(binary, config_path, body):
    log = os.path.splitext(config_path)[0] + ".log"
    with webdriver_session(binary, {"TAMSIK_CONFIG": config_path}, log) as driver:
        body(driver)


def main(binary, out):
    os.makedirs(out, exist_ok=True)
    folder = os.environ.get("QUORVEL_RIG_DIR", "/tmp")
    broken = os.path.join(folder, "broken.json")
    with open(broken, "w") as f:
        f.write('{"theme": ')
    session(binary, broken, lambda d: check_unreadable_settings(d, out))
    with open(broken, encoding="utf-8") as f:
        assert f.read() == '{"theme": ', "the unreadable file was changed"

    fresh = os.path.join(folder, "fresh.json")
    with open(fresh, "w") as f:
        json.dump({}, f)
    session(binary, fresh, lambda d: check_onboarding(d, out, fresh))

    config = os.path.join(folder, "config.json")
    with open(config, "w") as f:
        json.dump({"onboarded": True}, f)
    with open(os.path.join(folder, "history.jsonl"), "w") as f:
        for minute, text in [(1, "The first dictation of the day."), (2, "The second dictation, a little longer.")]:
            f.write(json.dumps({"ts": f"2026-12-18T09:0{minute}:00+00:00", "mode": "dictate", "text": text,
                                "ms": 2400}) + "\n")
    session(binary, config, lambda d: (check_routes(d, out), check_settings_words(d, out),
                                       check_theme_save(d, out, config), check_settings_save(d, out, config),
                                       check_quiet_update_check(d), check_history(d, out), check_cues(d),
                                       check_model_missing(d, out)))
    print("hub: all checks held")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
