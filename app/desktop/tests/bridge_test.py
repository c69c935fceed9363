"""The pages and their bridge, driven end to end through WebKitGTK's WebDriver: every bundled
file is served byte-exact with its MIME type, unknown paths answer 404, a page calls commands and
receives events, other content is neither loaded nor given the bridge, and page storage persists."""
import http.server
import json
import os
import subprocess
import sys
import threading

from harness import Driver, driver_ready, free_port, wait_for

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

FETCH = """
fetch(arguments[0]).then(async (r) => done({status: r.status, type: r.headers.get("content-type"),
  bytes: Array.from(new Uint8Array(await r.arrayBuffer()))}), (e) => done({error: String(e)}));
"""

EXPECTED_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                  ".css": "text/css; charset=utf-8"}


def check_bundle(driver, ui_dir):
    files = []
    for top, _, names in os.walk(ui_dir):
        for name in names:
            if name != "CMakeLists.txt" and ".test." not in name:
                files.append(os.path.relpath(os.path.join(top, name), ui_dir).replace(os.sep, "/"))
    assert "hub.html" in files and "bar.html" in files, files
    for rel in sorted(files):
        got = driver.script(FETCH, f"quorvel://app/{rel}")
        with open(os.path.join(ui_dir, rel), "rb") as f:
            expected = f.read()
        assert got.get("status") == 200, (rel, got)
        assert bytes(got["bytes"]) == expected, f"{rel} differs"
        want = EXPECTED_TYPES.get(os.path.splitext(rel)[1])
        if want:
            assert got["type"] == want, (rel, got["type"])
    for missing in ("nope.html", "pages/", "../CMakeLists.txt"):
        got = driver.script(FETCH, f"quorvel://app/{missing}")
        assert got.get("status") == 404, (missing, got)
    got = driver.script(FETCH, "quorvel://elsewhere/hub.html")
    assert got.get("status") != 200, got


def check_engine_reload(driver, log_path):
    """A changed processor setting reloads the engine (here: a second failed search for the model)."""
    def loads():
        with open(log_path, encoding="utf-8", errors="replace") as f:
            return f.read().count("[engine] no download address is set")
    wait_for("the first engine load", lambda: loads() >= 1)
    before = loads()
    got = driver.script('window.quorvel.invoke("config_set", {patch: {device: "cpu"}}).then(done, (e) => done(e));')
    assert got.get("device") == "cpu", got
    wait_for("the engine to load again", lambda: loads() > before)


def check_commands_and_events(driver, version):
    got = driver.script("""
const seen = [];
const off = window.quorvel.listen("config-changed", (config) => seen.push(config.toggle_mode));
window.quorvel.invoke("config_set", {patch: {toggle_mode: true}}).then(async (reply) => {
  const unknown = await window.quorvel.invoke("no_such_command", {}).catch((e) => ({rejected: e}));
  const bad = await window.quorvel.invoke("config_set", {patch: {toggle_mode: "yes"}}).catch((e) => ({rejected: e}));
  const version = await window.quorvel.invoke("update_current");
  const wait = () => seen.length ? done({reply: reply.toggle_mode, seen, unknown, bad, version}) : setTimeout(wait, 20);
  wait();
}, (e) => done({error: e}));
""")
    assert got.get("reply") is True, got
    assert got["seen"][0] is True, got
    assert got["unknown"] == {"rejected": "command no_such_command not found"}, got
    assert isinstance(got["bad"].get("rejected"), str) and got["bad"]["rejected"], got
    # The version the pages see is the one the automation session announces: the project's.
    assert got["version"] == version == driver.capabilities.get("browserVersion"), (got, driver.capabilities)
    # The reply reached the page and the file: config_get sees it from a fresh call.
    got = driver.script('window.quorvel.invoke("config_get", {}).then((s) => done(s.config.toggle_mode));')
    assert got is True, got


class _Recorder(http.server.BaseHTTPRequestHandler):
    requests = []

    def do_GET(self):
        _Recorder.requests.append(self.path)
        body = b"<html><body><script>window.foreign = typeof window.quorvel;</script>foreign</body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def check_foreign_content(driver):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    foreign = f"http://127.0.0.1:{server.server_address[1]}/page.html"
    try:
        driver.call("POST", "/timeouts", {"pageLoad": 5000})
        driver.call("POST", "/url", {"url": foreign})
        assert driver.call("GET", "/url").startswith("quorvel://app/"), "navigated away from the app"
        got = driver.script(f"""
const frame = document.createElement("iframe");
frame.src = {json.dumps(foreign)};
document.body.appendChild(frame);
setTimeout(() => done(typeof window.quorvel), 1500);
""")
        assert got == "object", got
        got = driver.script('window.location.href = "file:///etc/hostname"; setTimeout(() => done(location.href), 1500);')
        assert got.startswith("quorvel://app/"), got
        assert _Recorder.requests == [], f"foreign content was fetched: {_Recorder.requests}"
    finally:
        server.shutdown()


def main(binary, ui_dir, version):
    port = free_port()
    log_path = os.path.join(os.environ.get("QUORVEL_RIG_DIR", "/tmp"), "webdriver.log")
    log = open(log_path, "wb")
    driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"],
                                   stdout=log, stderr=subprocess.STDOUT)
    driver = Driver(port)
    try:
        wait_for("the WebDriver", lambda: driver_ready(driver))
        driver.start(binary)
        assert driver.call("POST", "/url", {"url": "quorvel://app/hub.html"}) is None
        assert driver.call("GET", "/title").endswith("Quorvel")
        assert driver.script("done(typeof window.quorvel.invoke + typeof window.quorvel.listen)") == "functionfunction"
        check_bundle(driver, ui_dir)
        check_commands_and_events(driver, version)
        check_engine_reload(driver, log_path)
        check_foreign_content(driver)
        assert driver.call("POST", "/url", {"url": "quorvel://app/hub.html"}) is None
        driver.script('localStorage.setItem("quorvel-bridge-probe", "dark"); done();')
        driver.call("DELETE", "")
        driver.session = None

        # Page storage outlives the process: a new start reads what the last one kept.
        driver.start(binary)
        assert driver.call("POST", "/url", {"url": "quorvel://app/hub.html"}) is None
        assert driver.script('done(localStorage.getItem("quorvel-bridge-probe"));') == "dark"
        driver.call("DELETE", "")
        driver.session = None
    finally:
        driver_proc.terminate()
        driver_proc.wait(timeout=30)
        log.close()
    print("desktop bridge: all checks held")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
