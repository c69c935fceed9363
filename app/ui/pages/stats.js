// Stats: the lifetime totals and the import of older history. Every number and label arrives
// ready-made from the core's stats view.
import {addStyleSheet, el, setLine} from "./sheet.js";

export const EMPTY_TEXT = "Your first dictation starts the count.";
const IMPORT = "Import older history";

const count = (n) => Number(n ?? 0).toLocaleString("en-US");
const plural = (n, one, many) => (Number(n) === 1 ? one : many);

// The sentence for an import report.
export function importLine(report) {
  if (!report || !report.files || !report.found) return "No older history found on this computer.";
  if (!report.imported) {
    return `Nothing new: all ${count(report.found)} ${
        plural(report.found, "older dictation was", "older dictations were")} already counted.`;
  }
  let line =
      `Imported ${count(report.imported)} ${plural(report.imported, "older dictation", "older dictations")} from ${
          count(report.files)} ${plural(report.files, "file", "files")}.`;
  if (report.duplicates) {
    line += ` ${count(report.duplicates)} ${plural(report.duplicates, "was", "were")} already counted.`;
  }
  return line;
}

export const longestNote = (days) => `Longest: ${count(days)} ${plural(days, "day", "days")}`;

function tile(doc, label) {
  const box = el(doc, "div", "card stats-tile");
  const value = el(doc, "p", "stats-value");
  const note = el(doc, "p", "stats-note");
  note.hidden = true;
  box.append(el(doc, "p", "stats-label", label), value, note);
  return {box, value, note};
}

export function render(host, tm) {
  const doc = host.ownerDocument;
  const removeSheet = addStyleSheet(doc, new URL("./stats.css", import.meta.url).href);

  const notice = el(doc, "div", "notice error");
  notice.setAttribute("role", "alert");
  notice.hidden = true;
  const empty = el(doc, "div", "empty", EMPTY_TEXT);
  empty.hidden = true;

  const body = el(doc, "div", "stats-body");
  body.hidden = true;
  const hero = el(doc, "div", "stats-hero");
  const words = el(doc, "div", "stats-words");
  const wordsLabel = el(doc, "p", "stats-sub");
  const since = el(doc, "p", "stats-sub");
  hero.append(words, wordsLabel, since);
  const tiles = {
    saved: tile(doc, "Time saved"),
    dictations: tile(doc, "Dictations"),
    spoken: tile(doc, "Time spoken"),
    days: tile(doc, "Days used"),
    streak: tile(doc, "Current streak"),
  };
  const grid = el(doc, "div", "stats-tiles");
  grid.append(...Object.values(tiles).map((t) => t.box));
  body.append(hero, grid);

  const section = el(doc, "section", "stats-import");
  const button = el(doc, "button", "btn", IMPORT);
  button.type = "button";
  const result = el(doc, "p", "stats-result");
  result.setAttribute("role", "status");
  result.hidden = true;
  section.append(
      el(doc, "h3", "section-title", "Older history"),
      el(doc, "p", "stats-hint",
         "Adds dictations from older Quorvel versions on this computer. Nothing already counted is added twice."),
      button, result);

  host.append(el(doc, "h2", "section-title", "All time"), notice, empty, body, section);

  const clearNotice = () => {
    notice.textContent = "";
    notice.hidden = true;
  };
  const showFailure = (error) => {
    notice.textContent = tm.explain(error);
    notice.hidden = false;
  };

  const paint = (view) => {
    const v = view ?? {};
    const none = !v.dictations;
    empty.hidden = !none;
    body.hidden = none;
    words.textContent = v.wordsLabel ?? "";
    wordsLabel.textContent = Number(v.words) === 1 ? "word dictated" : "words dictated";
    setLine(since, v.firstDay ? `Since ${v.firstDay}` : "");
    const set = (t, value, note = "") => {
      t.value.textContent = value == null ? "" : String(value);
      setLine(t.note, note);
    };
    set(tiles.saved, v.savedLabel, v.savedNote);
    set(tiles.dictations, v.dictationsLabel);
    set(tiles.spoken, v.spokenLabel, v.spokenNote);
    set(tiles.days, count(v.daysUsed));
    set(tiles.streak, v.streakLabel, longestNote(v.longestStreak ?? 0));
  };

  tm.invoke("stats_state", {}).then((view) => {
    clearNotice();
    paint(view);
  }, showFailure);

  const onImport = async () => {
    button.disabled = true;
    button.textContent = "Importing...";
    setLine(result, "");
    try {
      const reply = await tm.invoke("stats_import", {});
      paint(reply?.view);
      setLine(result, importLine(reply?.report));
      clearNotice();
    } catch (error) {
      showFailure(error);
    } finally {
      button.disabled = false;
      button.textContent = IMPORT;
    }
  };
  button.addEventListener("click", onImport);
  const stop = tm.on("stats-changed", paint);

  return () => {
    button.removeEventListener("click", onImport);
    stop?.();
    removeSheet();
  };
}
