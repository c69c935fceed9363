// Home: the dictation history as cards, its search and the lines of today's words and time saved.
// Every row and line arrives ready-made from the core's history view.
import {addStyleSheet, el, setLine} from "./sheet.js";

export const EMPTY_TEXT = "No dictations yet. Use your hotkey anywhere to talk.";
export const NO_MATCHES = "No matches";

// A fresh install would read "0m estimated typing time saved", which looks like a failure.
export const shownSavedLine = (line) => {
  const text = line == null ? "" : String(line);
  return /^0m\b/.test(text) ? "" : text;
};

// Command errors are texts: prefixing the command keeps its name in the console only, while the
// sentences that match on the beginning of the text stay for the general one.
const failure = (command, error) => (typeof error === "string" ? `${command}: ${error}` : error);

function card(doc, row, act) {
  const item = el(doc, "li", "card history-card");
  const actions = el(doc, "div", "history-actions");
  const copy = el(doc, "button", "btn", "Copy");
  const paste = el(doc, "button", "btn", "Paste again");
  copy.type = paste.type = "button";
  copy.addEventListener("click", () => act("history_copy", row.rawText));
  paste.addEventListener("click", () => act("history_paste_again", row.rawText));
  actions.append(copy, paste);
  item.append(el(doc, "p", "history-quote", row.quote ?? ""), el(doc, "p", "history-meta", row.meta ?? ""), actions);
  return item;
}

export function render(host, tm) {
  const doc = host.ownerDocument;
  const removeSheet = addStyleSheet(doc, new URL("./home.css", import.meta.url).href);
  let filtering = false;
  let pending = null;

  const title = el(doc, "h2", "section-title", "Today");
  const search = el(doc, "input", "input history-search");
  search.type = "search";
  search.id = "history-search";
  search.placeholder = "Search";
  const label = el(doc, "label", "sr-only", "Search");
  label.htmlFor = search.id;
  const notice = el(doc, "div", "notice error");
  notice.setAttribute("role", "alert");
  notice.hidden = true;
  const list = el(doc, "ul", "history-list");
  const empty = el(doc, "div", "empty");
  empty.hidden = true;
  const footer = el(doc, "footer", "history-footer");
  const wordsLine = el(doc, "p", "history-line");
  const savedLine = el(doc, "p", "history-line");
  const link = el(doc, "a", "history-link", "See all-time stats");
  link.href = "#stats";
  footer.append(wordsLine, savedLine, link);
  host.append(title, label, search, notice, list, empty, footer);

  const clearNotice = () => {
    notice.textContent = "";
    notice.hidden = true;
  };
  const showFailure = (command, error) => {
    notice.textContent = tm.explain(failure(command, error));
    notice.hidden = false;
  };
  const act = (command, text) => tm.invoke(command, {text}).then(clearNotice, (error) => showFailure(command, error));

  const renderRows = (rows) => {
    const all = Array.isArray(rows) ? rows : [];
    if (all.length === 0) {
      list.replaceChildren();
      list.hidden = true;
      empty.textContent = filtering ? NO_MATCHES : EMPTY_TEXT;
      empty.hidden = false;
      return;
    }
    list.replaceChildren(...all.map((row) => card(doc, row, act)));
    list.hidden = false;
    empty.hidden = true;
  };
  const renderStats = (view) => {
    setLine(wordsLine, view?.wordsLine);
    setLine(savedLine, shownSavedLine(view?.savedLine));
  };
  const paint = (view) => {
    renderStats(view);
    renderRows(view?.rows);
  };

  tm.invoke("history_state", {})
      .then(
          (view) => {
            clearNotice();
            paint(view);
          },
          (error) => {
            showFailure("history_state", error);
            renderRows([]);
          });

  const runQuery = (query) => {
    tm.invoke("history_set_query", {query}).then((view) => {
      clearNotice();
      if (view && ("wordsLine" in view || "savedLine" in view)) renderStats(view);
      renderRows(view?.rows);
    }, (error) => showFailure("history_set_query", error));
  };
  const onInput = () => {
    filtering = search.value.trim() !== "";
    clearTimeout(pending);
    pending = setTimeout(() => {
      pending = null;
      runQuery(search.value);
    }, 0);
  };
  search.addEventListener("input", onInput);

  const stop = tm.on("history-changed", paint);

  return () => {
    clearTimeout(pending);
    search.removeEventListener("input", onInput);
    stop?.();
    removeSheet();
  };
}
