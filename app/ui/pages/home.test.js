import assert from "node:assert/strict";
import {test} from "node:test";

import {allByClass, byClass, byText, fakeTm, host, settle} from "./fake-tm.test.mjs";
import {EMPTY_TEXT, NO_MATCHES, render, shownSavedLine} from "./home.js";

const row = (text) => ({rawText: text, quote: `"${text}"`, meta: "09:41 · 2 words · 1.0s"});
const view = (texts, extra = {}) => ({
  rows: texts.map(row),
  wordsLine: "12 words dictated today",
  savedLine: "1m estimated typing time saved",
  ...extra
});

test("the saved-time line hides only a whole zero minutes", () => {
  const cases = [
    ["0m estimated typing time saved", ""], ["0m", ""],
    ["1m estimated typing time saved", "1m estimated typing time saved"], ["0m30s saved", "0m30s saved"],
    ["10m saved", "10m saved"], [undefined, ""], [null, ""]
  ];
  for (const [line, shown] of cases) assert.equal(shownSavedLine(line), shown, String(line));
});

test("a fresh install shows the empty text, no saved line and the way to Stats", async () => {
  const page = host();
  const {tm, calls} = fakeTm({history_state: view([], {wordsLine: "", savedLine: "0m estimated typing time saved"})});
  const cleanup = render(page, tm);
  assert.equal(page.ownerDocument.head.children.length, 1, "style sheet added");
  await settle();
  assert.deepEqual(calls, [["history_state", {}]]);
  const empty = byClass(page, "empty");
  assert.equal(empty.hidden, false);
  assert.equal(empty.textContent, EMPTY_TEXT);
  assert.equal(byClass(page, "history-list").hidden, true);
  for (const line of allByClass(page, "history-line")) assert.equal(line.hidden, true);
  const link = byClass(page, "history-link");
  assert.equal(link.href, "#stats");
  assert.equal(link.textContent, "See all-time stats");
  cleanup();
  assert.equal(page.ownerDocument.head.children.length, 0, "style sheet removed");
});

test("cards act on the raw text; a failed copy shows the clipboard sentence, a success clears it", async () => {
  const page = host();
  let copyFails = true;
  const {tm, calls, explained} = fakeTm({
    history_state: view(["first one", "second one"]),
    history_copy: () => {
      if (copyFails) throw "clipboard is busy";
      return null;
    },
    history_paste_again: null,
  });
  render(page, tm);
  await settle();
  const cards = allByClass(page, "history-card");
  assert.equal(cards.length, 2);
  assert.equal(byClass(cards[0], "history-quote").textContent, "\"first one\"");
  const lines = allByClass(page, "history-line");
  assert.deepEqual(
      lines.map((l) => [l.textContent, l.hidden]),
      [["12 words dictated today", false], ["1m estimated typing time saved", false]]);

  byText(cards[1], "Copy").dispatch({type: "click"});
  await settle();
  assert.deepEqual(calls.at(-1), ["history_copy", {text: "second one"}]);
  assert.deepEqual(explained, ["history_copy: clipboard is busy"], "the command name rides along a text error");
  const notice = byClass(page, "notice");
  assert.equal(notice.hidden, false);
  assert.equal(notice.getAttribute("role"), "alert");

  byText(cards[0], "Paste again").dispatch({type: "click"});
  await settle();
  assert.deepEqual(calls.at(-1), ["history_paste_again", {text: "first one"}]);
  assert.equal(notice.hidden, true, "the next success clears the notice");
});

test("a failed history read shows the notice and the empty state", async () => {
  const page = host();
  const error = new Error("boom");
  const {tm, explained} = fakeTm({history_state: () => Promise.reject(error)});
  render(page, tm);
  await settle();
  assert.deepEqual(explained, [error], "an error that is not a text passes unchanged");
  assert.equal(byClass(page, "notice").hidden, false);
  assert.equal(byClass(page, "empty").hidden, false);
});

test("input of one turn sends one query as typed; no hits reads No matches; a failure keeps the rows", async () => {
  const page = host();
  let fail = false;
  const {tm, calls} = fakeTm({
    history_state: view(["alpha", "beta"]),
    history_set_query: ({query}) => {
      if (fail) throw "history is locked";
      return {rows: query.trim() === "zzz" ? [] : [row("alpha")]};
    },
  });
  render(page, tm);
  await settle();
  const search = byClass(page, "history-search");
  assert.equal(search.placeholder, "Search");
  for (const text of ["z", "zz", " zzz "]) {
    search.value = text;
    search.dispatch({type: "input"});
  }
  await settle();
  assert.deepEqual(calls.filter(([n]) => n === "history_set_query"), [["history_set_query", {query: " zzz "}]]);
  assert.equal(byClass(page, "empty").textContent, NO_MATCHES);
  assert.equal(
      allByClass(page, "history-line")[0].textContent, "12 words dictated today",
      "a reply without lines keeps the footer");

  search.value = "al";
  search.dispatch({type: "input"});
  await settle();
  assert.equal(allByClass(page, "history-card").length, 1);

  fail = true;
  search.value = "b";
  search.dispatch({type: "input"});
  await settle();
  assert.equal(allByClass(page, "history-card").length, 1, "rows stay as they were");
  assert.equal(byClass(page, "notice").hidden, false);

  search.value = "   ";
  search.dispatch({type: "input"});
  fail = false;
  tm.invoke = () => Promise.resolve({rows: []});
  await settle();
  assert.equal(byClass(page, "empty").textContent, EMPTY_TEXT, "blanks are not a search");
});

test("a finished dictation repaints in place; cleanup ends the subscription and the pending search", async () => {
  const page = host();
  const {tm, calls, handlers, emit} = fakeTm({history_state: view(["alpha"]), history_set_query: view([])});
  const cleanup = render(page, tm);
  await settle();
  emit("history-changed", view(["new one", "alpha"], {savedLine: "2m estimated typing time saved"}));
  assert.equal(allByClass(page, "history-card").length, 2);
  assert.equal(allByClass(page, "history-line")[1].textContent, "2m estimated typing time saved");
  const search = byClass(page, "history-search");
  search.value = "x";
  search.dispatch({type: "input"});
  cleanup();
  await settle();
  assert.equal(handlers.size, 0);
  assert.equal(calls.filter(([n]) => n === "history_set_query").length, 0);
});
