"""The injection probe page in the real program, driven through WebKitGTK's WebDriver inside a rig:
the first method chosen at open; a tap of F9 shows too short with its held time and adds no row; with method 4 chosen, a dictation
only sets the clipboard and adds its row; Run all four counts down, adds one row per method and
types the numbered lines into the text field that has the focus. Screenshots go to the output
folder.

  probe.test.py PROGRAM HELLO_WORLD_MODEL INJECT_TARGET RIG OUT_DIR
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop", "tests"))
from dictation_test import TEXT, Dictation, Target, clipboard, events, test_env  # noqa: E402
from harness import screenshot, wait_for, webdriver_session  # noqa: E402

PROBE = "quorvel://app/index.html"

PAGE = """
const text = (selector) => document.querySelector(selector).textContent;
done(document.querySelector(".state") && {state: text(".state"), under: text(".under"),
      rows: [...document.querySelectorAll(".result")].map((row) => [...row.children].map((n) => n.textContent)),
      run: text("button.run") + (document.querySelector("button.run").disabled ? "-" : ""),
      countdown: text(".countdown")});
"""


def page(driver):
    return driver.script(PAGE)


def click(driver, selector):
    ref = driver.call("POST", "/element", {"using": "css selector", "value": selector})
    assert driver.call("POST", f"/element/{next(iter(ref.values()))}/click", {}) is None, selector


def check_tap(driver, log):
    before = len(events(log(), "hold-ended"))
    subprocess.run(["xte", "keydown F9", "usleep 40000", "keyup F9"], check=True)
    ended = wait_for("the tap to end", lambda: events(log(), "hold-ended")[before:])
    assert ended[0]["too_short"] is True, ended
    got = wait_for("too short", lambda: (lambda p: p if p["state"] == "too short" else None)(page(driver)))
    assert got["under"] == f"held {ended[0]['held_ms']} ms, under the 120 ms floor. Nothing injected.", got
    assert got["rows"] == [], got


def check_clipboard_only(driver, dictation):
    subprocess.run(["xclip", "-selection", "clipboard"], input="before", text=True, check=True)
    click(driver, 'input[name="method"][value="clipboard-only"]')
    ended = dictation.hold("F9")
    assert ended["report"]["method"] == "clipboard-only", ended
    wait_for("the text on the clipboard", lambda: clipboard() == TEXT)
    got = wait_for("the row", lambda: (lambda p: p if p["rows"] else None)(page(driver)))
    assert got["state"] == "injected", got
    assert got["under"] == (f'held {ended["held_ms"]} ms · {len(TEXT)} chars · check the target window, '
                            '"returned ok" is not "the text landed"'), got
    assert got["rows"] == [[ended["report"]["label"], "returned ok", f'{ended["report"]["elapsed_ms"]} ms', ""]], got


def check_run_all(driver, target_binary, folder):
    click(driver, "button.run")
    got = page(driver)
    assert got["run"] == "focus your target now…-" and got["countdown"] in ("5…", "4…"), got
    target = Target(target_binary, folder, "--lines")
    try:
        got = wait_for("the probe to finish", lambda: (lambda p: p if p["run"] == "Run all four in 5s" else None)(
            page(driver)), timeout_s=90)
        assert got["countdown"] == "done. Read the target window: four numbered lines means all four work.", got
        steps = got["rows"][3::-1]  # oldest first
        assert len(got["rows"]) == 5 and [row[1] for row in steps] == ["returned ok"] * 4, got
        # Each method types its numbered line but the last, which only sets the clipboard.
        lines = target.text().splitlines()
        assert len(lines) == 3 and all(line.startswith(f"[{i}] {steps[i - 1][0]} ") for i, line in enumerate(
            lines, 1)), (steps, lines)
        assert clipboard().startswith(f"[4] {steps[3][0]} "), clipboard()
    finally:
        target.close()


def main(binary, model_writer, target_binary, rig, out):
    os.makedirs(out, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="probe-", dir=os.environ.get("QUORVEL_RIG_DIR"))
    models = os.path.join(folder, "models")
    subprocess.run([model_writer, models], check=True)
    speech = os.path.join(folder, "speech.wav")
    subprocess.run([sys.executable, rig, "speech", "Hello world. This is a dictation test.", speech], check=True)
    log_path = os.path.join(folder, "quorvel.log")

    def log():
        with open(log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    with webdriver_session(binary, test_env(folder, models, {"onboarded": True}), log_path) as driver:
        driver.call("POST", "/url", {"url": PROBE})
        wait_for("the probe page", lambda: (page(driver) or {}).get("state") == "idle")
        # The first method is chosen, whatever the core's current one.
        methods = driver.script('done([...document.querySelectorAll(\'input[name="method"]\')].map('
                                '(n) => n.value + (n.checked ? "*" : "")));')
        assert methods == ["type-text*", "type-keys", "clipboard-paste", "clipboard-only"], methods
        screenshot(driver, out, "page-probe")
        dictation = Dictation(log, rig, speech)
        dictation.ready()
        check_tap(driver, log)
        print("a tap: ok")
        check_clipboard_only(driver, dictation)
        print("method 4: ok")
        screenshot(driver, out, "page-probe-results")
        check_run_all(driver, target_binary, folder)
        print("run all four: ok")
    print("3 passed, 0 failed")


if __name__ == "__main__":
    main(*sys.argv[1:])
