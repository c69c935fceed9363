"""The hub in the real program, driven through WebKitGTK's WebDriver inside a rig: routing and the
lit navigation row, a theme saved through the popover reaching the settings file, each Settings
control reaching it too, the first-run dialog's focus trap, its steps and its Escape saving
onboarded, the banner for a settings file that does not parse, and the window sounds rendered by
the web view's audio engine. A screenshot of each page state, light and dark, is kept in the
output folder to be looked at when a page changes.

  hub.test.py PROGRAM OUT_DIR
"""
import json
import os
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


def check_routes(driver, out):
    driver.call("POST", "/url", {"url": HUB})
    got = settled(driver, "Home - Quorvel", "Today")
    assert got["current"] == ["home"] and got["banner"] is None, got
    assert got["theme"] == "tamsik" and got["nav"] == "full", got
    for fragment, title, row in [("#stats", "Stats - Quorvel", "home"), ("#settings", "Settings - Quorvel", "settings"),
                                 ("#nope", "Home - Quorvel", "home"), ("#dictionary", "Dictionary - Quorvel",
                                                                       "dictionary"),
                                 ("#apps", "Apps - Quorvel", "apps")]:
        driver.script(f'location.hash = {json.dumps(fragment)}; done();')
        got = settled(driver, title)
        assert got["current"] == [row], (fragment, got)
        screenshot(driver, out, f"page-{fragment[1:]}")
    # Two quick changes: only the second page renders and the host fades back in.
    driver.script('location.hash = "#apps"; setTimeout(() => { location.hash = "#enhance"; done(); }, 20);')
    settled(driver, "Enhance - Quorvel", "Optional rewrite")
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


HOLD_KEYS = {"Fn (globe)": "fn", "Right Option": "right_option", "Left Option": "left_option",
             "Right Command": "right_command"}
HOLD_KEYS_ON = f"""
done([...document.querySelectorAll('[role="switch"]')].filter((s) => s.getAttribute("aria-checked") === "true")
    .map((s) => s.getAttribute("aria-label")).filter((label) => {json.dumps(list(HOLD_KEYS))}.includes(label)));
"""

# Each control of the Settings page, changed as a user would, and what reaches the settings file.
ROUND_TRIPS = [
    ("the mode", 'document.querySelector(\'input[name="toggle_mode"][value="toggle"]\').click();', "toggle_mode",
     True),
    ("the processor", 'document.querySelector(\'input[name="device"][value="cpu"]\').click();', "device", "cpu"),
    ("a hold key", 'document.querySelector(\'[role="switch"][aria-label="Left Option"]\').click();', "hold_keys",
     None),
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
        if value is None:  # the hold keys switched on, in the page's fixed order
            value = [HOLD_KEYS[label] for label in driver.script(HOLD_KEYS_ON)]
            assert "left_option" in value, value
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
    session(binary, config, lambda d: (check_routes(d, out), check_theme_save(d, out, config),
                                               check_settings_save(d, out, config), check_history(d, out),
                                               check_cues(d)))
    print("hub: all checks held")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
