// The injection probe: does text injection survive real target applications? It talks to the
// program's page bridge directly and types only a fixed probe string.
import {el} from "./pages/sheet.js";

export const METHODS = Object.freeze([
  {value: "type-text", name: "1. typed text", note: "the method another dictation tool uses"},
  {value: "type-keys", name: "2. typed per key", note: "fallback for controls that drop the unicode packet"},
  {value: "clipboard-paste", name: "3. clipboard + Ctrl+V", note: "the method the product ships today"},
  {value: "clipboard-only", name: "4. clipboard only", note: "the always-safe floor, no keystrokes sent"},
]);

export const RUN_LABEL = "Run all four in 5s";
export const RUN_DELAY_S = 5;
export const EMPTY_RESULTS = "No injections yet. Focus a text editor, hold F9 for half a second, release.";

export function heldLine(held, chars) {
  return `held ${held} ms · ${chars} chars · check the target window, "returned ok" is not "the text landed"`;
}

// One result row; labels and errors stay text.
export function resultRow(doc, report) {
  const row = el(doc, "div", "result");
  const verdict = report?.ok ? el(doc, "span", "ok", "returned ok") : el(doc, "span", "failed", "FAILED");
  row.append(
      el(doc, "span", "label", String(report?.label ?? "")), verdict,
      el(doc, "span", "elapsed", `${report?.elapsed_ms ?? 0} ms`),
      el(doc, "span", "error", report?.error == null ? "" : String(report.error)));
  return row;
}

export function mountProbe(
    root, bridge, {schedule = (fn, ms) => setInterval(fn, ms), stop = (id) => clearInterval(id)} = {}) {
  const doc = root.ownerDocument;
  const state = el(doc, "span", "state idle", "idle");
  state.dataset.state = "idle";
  const under =
      el(doc, "p", "under",
         "Holds under 120\u00a0ms are ignored on purpose, so a stray tap cannot spray text into real work.");
  const hold = el(doc, "section", "panel");
  const holdTitle = el(doc, "h2", "", "Hold ");
  holdTitle.append(el(doc, "span", "kbd", "F9"));
  hold.append(holdTitle, state, under);

  const methods = el(doc, "fieldset", "panel");
  methods.append(
      el(doc, "legend", "", "Injection method"),
      el(doc, "p", "", "Which path the release uses. Method 3 is what Quorvel ships today."));
  METHODS.forEach(({value, name, note}, index) => {
    const label = el(doc, "label", "method");
    const radio = el(doc, "input");
    radio.type = "radio";
    radio.name = "method";
    radio.value = value;
    radio.checked = index === 0;
    radio.addEventListener("change", () => {
      if (radio.checked) Promise.resolve(bridge.invoke("set_method", {method: value})).catch(() => {});
    });
    label.append(radio, el(doc, "span", "name", name), el(doc, "span", "note", note));
    methods.append(label);
  });

  const run = el(doc, "button", "run", RUN_LABEL);
  run.type = "button";
  const countdown = el(doc, "p", "countdown");
  const runPanel = el(doc, "section", "panel");
  runPanel.append(
      el(doc, "h2", "", "Run all four"),
      el(doc, "p", "",
         "Click, then focus the target window. Each method types a numbered line so the target itself " +
             "tells you which one worked."),
      run, countdown);

  const rows = el(doc, "div", "results");
  const empty = el(doc, "p", "empty", EMPTY_RESULTS);
  const results = el(doc, "section", "panel");
  results.append(el(doc, "h2", "", "Results"), empty, rows);
  root.append(hold, methods, runPanel, results);

  const setState = (name, text) => {
    state.dataset.state = name;
    state.className = `state ${name}`;
    state.textContent = text;
  };
  const shown = [];
  const addRow = (report) => {
    empty.hidden = true;
    shown.unshift(resultRow(doc, report));
    rows.replaceChildren(...shown);
  };

  let ticker = null;
  run.addEventListener("click", () => {
    if (run.disabled) return;
    run.disabled = true;
    run.textContent = "focus your target now…";
    let count = RUN_DELAY_S;
    countdown.textContent = `${count}…`;
    ticker = schedule(() => {
      count -= 1;
      if (count > 0) {
        countdown.textContent = `${count}…`;
        return;
      }
      countdown.textContent = "running";
      stop(ticker);
      ticker = null;
    }, 1000);
    Promise.resolve(bridge.invoke("probe_all", {delaySecs: RUN_DELAY_S})).catch(() => {});
  });

  const listeners = [
    bridge.listen(
        "hold-started",
        () => {
          setState("holding", "holding…");
          under.textContent = "release to inject";
        }),
    bridge.listen(
        "hold-ended",
        (payload) => {
          const held = payload?.held_ms ?? 0;
          if (payload?.too_short) {
            setState("short", "too short");
            under.textContent = `held ${held} ms, under the 120 ms floor. Nothing injected.`;
            return;
          }
          const report = payload?.report;
          if (report?.ok)
            setState("injected", "injected");
          else
            setState("failed", "failed");
          under.textContent = heldLine(held, report?.chars ?? 0);
          if (report) addRow(report);
        }),
    bridge.listen(
        "probe-step",
        (payload) => {
          countdown.textContent = `step ${payload?.index} of ${payload?.total}`;
          if (payload?.report) addRow(payload.report);
        }),
    bridge.listen(
        "probe-done",
        () => {
          if (ticker !== null) stop(ticker);
          ticker = null;
          run.disabled = false;
          run.textContent = RUN_LABEL;
          countdown.textContent = "done. Read the target window: four numbered lines means all four work.";
        }),
  ];
  return () => listeners.forEach((end) => end?.());
}
