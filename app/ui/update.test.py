"""The update prompt in the real program, driven through WebKitGTK's WebDriver inside a rig, against
a local HTTPS server: the quiet check after launch finds a newer release and opens the prompt;
Update follows the download's "update-progress" events, with a total and (from the Settings
card) without one, and Escape does not close the prompt meanwhile; a package whose signature does
not match ends in the core's own sentence and a Close button. Screenshots go to the output folder.

  update.test.py PROGRAM RANGE_SERVER OUT_DIR
"""
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop", "tests"))
from harness import screenshot, wait_for, webdriver_session  # noqa: E402

HUB = "quorvel://app/hub.html"
PACKAGE_BYTES = 3 * 1048576
SECURITY = re.compile(r"The update didn't pass its security check, so it wasn't installed\. Quorvel \S+ is still "
                      r"installed\.")

# Records each text of the open prompt's status line; on the first progress line, while the
# download runs, it presses Escape, which must not close the prompt.
WATCH = """
const dialog = document.querySelector('[role="dialog"]');
const status = dialog.querySelector('[role="status"]');
window.seen = [];
window.keptOpen = null;
new MutationObserver(() => {
  window.seen.push(status.textContent);
  if (window.keptOpen === null && status.textContent.startsWith("Downloading,")) {
    dialog.dispatchEvent(new KeyboardEvent("keydown", {key: "Escape", bubbles: true}));
    window.keptOpen = dialog.isConnected;
  }
}).observe(status, {childList: true, characterData: true, subtree: true});
done();
"""

PROMPT = """
const dialog = document.querySelector('[role="dialog"]');
done(dialog && {title: dialog.querySelector("h2").textContent,
                texts: [...dialog.querySelectorAll("p, pre")].map((n) => n.textContent),
                buttons: [...dialog.querySelectorAll("button")].map((b) => b.textContent + (b.disabled ? "-" : "")),
                focused: document.activeElement.textContent});
"""


def prompt(driver):
    return driver.script(PROMPT)


def element(driver, selector):
    return driver.call("POST", "/element", {"using": "css selector", "value": selector})


def click(driver, selector):
    ref = element(driver, selector)
    assert "webdriver_error" not in ref, (selector, ref)
    answer = driver.call("POST", f"/element/{next(iter(ref.values()))}/click", {})
    assert answer is None, (selector, answer)


def update_and_fail(driver, out, name, progress_line):
    """Presses Update in the open prompt; the download's progress shows, then the failed check."""
    driver.script(WATCH)
    click(driver, '[role="dialog"] button.primary')
    got = wait_for("the update to fail", lambda: (lambda p: p if p and p["title"] == "The update didn't finish"
                                                  else None)(prompt(driver)))
    assert got["buttons"] == ["Close"] and got["focused"] == "Close", got
    assert SECURITY.fullmatch(got["texts"][-1]), got
    seen = driver.script("done({seen: window.seen, keptOpen: window.keptOpen});")
    assert seen["keptOpen"] is True, seen
    lines = seen["seen"]
    assert lines[0] == "Downloading..." and lines[-1] == got["texts"][-1], lines
    progress = lines[1:-1]
    assert progress and all(progress_line.fullmatch(line) for line in progress), lines
    sizes = [float(progress_line.fullmatch(line).group(1)) for line in progress]
    assert sizes == sorted(sizes) and sizes[-1] == 3.0, lines
    screenshot(driver, out, name)
    click(driver, '[role="dialog"] button')
    wait_for("the prompt to close", lambda: prompt(driver) is None)


def installed_copy(binary, folder):
    """The program in a folder of its own, as an installation the updater may replace."""
    bin_dir = os.path.join(folder, "quorvel", "bin")
    os.makedirs(bin_dir)
    copy = os.path.join(bin_dir, "quorvel")
    try:
        os.link(binary, copy)
    except OSError:
        shutil.copy2(binary, copy)
    return copy


def publish(folder):
    """A signing key, a package signed by it but not matching its signature, and the manifest."""
    subprocess.run(["minisign", "-G", "-W", "-p", "key.pub", "-s", "key.sec"], cwd=folder, check=True,
                   capture_output=True)
    with open(os.path.join(folder, "package.tar.gz"), "wb") as f:
        f.write(os.urandom(PACKAGE_BYTES))
    with open(os.path.join(folder, "other"), "wb") as f:
        f.write(b"not the package")
    subprocess.run(["minisign", "-S", "-s", "key.sec", "-m", "other", "-x", "other.minisig"], cwd=folder, check=True,
                   capture_output=True)

    def base64_of(name):
        return subprocess.run(["base64", "-w0", name], cwd=folder, check=True, capture_output=True,
                              text=True).stdout
    return base64_of("key.pub"), base64_of("other.minisig")


def main(binary, server_script, out):
    os.makedirs(out, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="update-", dir=os.environ.get("QUORVEL_RIG_DIR"))
    pubkey, signature = publish(folder)
    server = subprocess.Popen([sys.executable, server_script, folder], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        manifest = {"version": "9.0.0", "notes": "Starts faster.\nReads long words better.",
                    "pub_date": "2026-12-18T00:00:00Z",
                    "platforms": {f"linux-{platform.machine()}": {
                        "url": f"https://127.0.0.1:{port}/quorvel.tar.gz", "signature": signature}}}
        with open(os.path.join(folder, "latest.json"), "w") as f:
            json.dump(manifest, f)
        control = {"content": os.path.join(folder, "package.tar.gz"),
                   "files": {"/latest.json": os.path.join(folder, "latest.json")},
                   # The launch check and the first download are served whole; after the Settings
                   # card's check the package comes without its length.
                   "plan": [{}, {}, {}, {"no_length": True}]}
        with open(os.path.join(folder, "control.json"), "w") as f:
            json.dump(control, f)
        config = os.path.join(folder, "config.json")
        with open(config, "w") as f:
            json.dump({"onboarded": True}, f)
        models = os.path.join(folder, "models")
        os.makedirs(models)
        env = {"TAMSIK_CONFIG": config, "TAMSIK_MODEL_DIR": models, "QUORVEL_TEST_CA_FILE": os.path.join(folder, "ca.pem"),
               "QUORVEL_UPDATE_URL": f"https://127.0.0.1:{port}/latest.json", "QUORVEL_UPDATE_PUBKEY": pubkey}

        with webdriver_session(installed_copy(binary, folder), env, os.path.join(folder, "quorvel.log")) as driver:
            driver.call("POST", "/url", {"url": HUB})
            got = wait_for("the prompt of the launch check", lambda: prompt(driver))
            assert got["title"] == "Quorvel 9.0.0 is available. Update now?", got
            assert got["texts"][0].startswith("You're on Quorvel ") and got["texts"][1] == manifest["notes"], got
            assert got["buttons"] == ["Later", "Update"] and got["focused"] == "Update", got
            screenshot(driver, out, "update-prompt")
            update_and_fail(driver, out, "update-failed", re.compile(r"Downloading, (\d+\.\d) of 3\.0 MB"))

            driver.script('location.hash = "#settings"; done();')
            wait_for("the Settings page", lambda: driver.script(
                'done([...document.querySelectorAll("button")].some((b) => b.textContent === "Check for updates"));'))
            driver.script('[...document.querySelectorAll("button")].find((b) => b.textContent === "Check for updates")'
                          '.click(); done();')
            got = wait_for("the prompt of the Settings card", lambda: prompt(driver))
            assert got["title"] == "Quorvel 9.0.0 is available. Update now?", got
            update_and_fail(driver, out, "update-failed-no-length", re.compile(r"Downloading, (\d+\.\d) MB"))
            assert driver.script('done([...document.querySelectorAll(\'[role="status"]\')].some('
                                 '(n) => n.textContent === "Quorvel 9.0.0 is available."));')
    finally:
        server.terminate()
        server.wait(timeout=30)
    print("update prompt: all checks held")


if __name__ == "__main__":
    main(*sys.argv[1:])
