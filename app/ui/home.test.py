"""Home's history in the real program, driven through WebKitGTK's WebDriver inside a rig: typing in
the search box narrows the cards through the core and says when nothing matches, and emptying it
brings every card back; Copy puts a dictation's own text on the CLIPBOARD; Paste again types it
into the GTK entry that has the focus. Screenshots go to the output folder.

  home.test.py PROGRAM INJECT_TARGET OUT_DIR
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop", "tests"))
from dictation_test import Target, clipboard  # noqa: E402
from harness import screenshot, wait_for, webdriver_session  # noqa: E402

HUB = "quorvel://app/hub.html"
# Oldest first, as the history file keeps them; Home shows them newest first.
DICTATIONS = ["Order the café chairs before Friday.", "Remind Dana about the budget review.",
              "The café menu needs a new layout."]
BACKSPACE = "\ue003"

CARDS = """
const empty = document.querySelector(".empty");
done({quotes: [...document.querySelectorAll(".history-card .history-quote")].map((n) => n.textContent),
      empty: empty && !empty.hidden ? empty.textContent : null,
      notice: [...document.querySelectorAll(".notice")].filter((n) => !n.hidden).map((n) => n.textContent)});
"""


def cards(driver):
    return driver.script(CARDS)


def shown(driver, what, texts, empty=None):
    """Waits until the cards show the dictations `texts` (in that order), or none and `empty`."""
    def check():
        got = cards(driver)
        ok = len(got["quotes"]) == len(texts) and all(t in q for t, q in zip(texts, got["quotes"]))
        return got if ok and got["empty"] == empty and not got["notice"] else None
    return wait_for(what, check)


def type_in(driver, selector, keys):
    ref = driver.call("POST", "/element", {"using": "css selector", "value": selector})
    answer = driver.call("POST", f"/element/{next(iter(ref.values()))}/value", {"text": keys})
    assert answer is None, answer


def button_of(driver, text, label):
    """The WebDriver reference of the button `label` on the card of the dictation `text`."""
    return driver.call("POST", "/execute/sync", {"script": """
const card = [...document.querySelectorAll(".history-card")].find((c) => c.textContent.includes(arguments[0]));
return [...card.querySelectorAll("button")].find((b) => b.textContent === arguments[1]);""", "args": [text, label]})


def check_search(driver, out):
    newest_first = DICTATIONS[::-1]
    shown(driver, "every card", newest_first)
    type_in(driver, "#history-search", "budget")
    shown(driver, "the cards that match", [DICTATIONS[1]])
    type_in(driver, "#history-search", " zebra")
    shown(driver, "no card", [], empty="No matches")
    screenshot(driver, out, "page-home-no-matches")
    type_in(driver, "#history-search", BACKSPACE * len("budget zebra") + "café")
    shown(driver, "the cards that match", [DICTATIONS[2], DICTATIONS[0]])
    screenshot(driver, out, "page-home-search")
    type_in(driver, "#history-search", BACKSPACE * len("café"))
    shown(driver, "every card again", newest_first)


def dismiss_model_failure(driver):
    """No model here: the speech model's failure floats over the newest card, whole, until the
    user dismisses it, as they would before using that card."""
    wait_for("the speech model's failure", lambda: driver.script(
        'const p = document.querySelector(".live-pill"); done(!!p && p.dataset.phase === "failed");'))
    close = driver.call("POST", "/element", {"using": "css selector", "value": ".live-close"})
    assert driver.call("POST", f"/element/{next(iter(close.values()))}/click", {}) is None
    wait_for("the pill to leave", lambda: driver.script('done(document.querySelector(".live-pill").hidden);'))


def check_copy(driver):
    subprocess.run(["xclip", "-selection", "clipboard"], input="before", text=True, check=True)
    dismiss_model_failure(driver)
    copy = button_of(driver, DICTATIONS[2], "Copy")
    assert driver.call("POST", f"/element/{next(iter(copy.values()))}/click", {}) is None
    wait_for("the dictation on the clipboard", lambda: clipboard() == DICTATIONS[2])
    assert not cards(driver)["notice"], cards(driver)


def check_paste_again(driver, target_binary, folder):
    """The entry of another program has the focus, as when the hub steps aside for it."""
    target = Target(target_binary, folder)
    try:
        # A click by script: the driver's own click could bring the hub's view forward.
        driver.call("POST", "/execute/sync", {"script": """
const card = [...document.querySelectorAll(".history-card")].find((c) => c.textContent.includes(arguments[0]));
[...card.querySelectorAll("button")].find((b) => b.textContent === "Paste again").click();""",
                                              "args": [DICTATIONS[0]]})
        wait_for("the dictation in the entry", lambda: target.text() == DICTATIONS[0])
    finally:
        target.close()
    assert not cards(driver)["notice"], cards(driver)


def main(binary, target_binary, out):
    os.makedirs(out, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="home-", dir=os.environ.get("QUORVEL_RIG_DIR"))
    config = os.path.join(folder, "config.json")
    with open(config, "w") as f:
        json.dump({"onboarded": True}, f)
    with open(os.path.join(folder, "history.jsonl"), "w", encoding="utf-8") as f:
        for minute, text in enumerate(DICTATIONS, 1):
            f.write(json.dumps({"ts": f"2026-12-18T09:0{minute}:00+00:00", "mode": "dictate", "text": text,
                                "ms": 2400}, ensure_ascii=False) + "\n")
    models = os.path.join(folder, "models")
    os.makedirs(models)
    env = {"TAMSIK_CONFIG": config, "TAMSIK_MODEL_DIR": models}
    with webdriver_session(binary, env, os.path.join(folder, "quorvel.log")) as driver:
        driver.call("POST", "/url", {"url": HUB})
        check_search(driver, out)
        print("search: ok")
        check_copy(driver)
        print("copy: ok")
        check_paste_again(driver, target_binary, folder)
        print("paste again: ok")
    print("3 passed, 0 failed")


if __name__ == "__main__":
    main(*sys.argv[1:])
