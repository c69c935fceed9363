import assert from "node:assert/strict";
import {test} from "node:test";

import {allByClass, byClass, byText, fakeTm, host, settle} from "./fake-tm.test.mjs";
import {EMPTY_TEXT, importLine, render} from "./stats.js";

const filled = (extra = {}) => ({
  words: 12480,
  wordsLabel: "12,480",
  dictations: 931,
  dictationsLabel: "931",
  spokenLabel: "1h 22m",
  spokenNote: "",
  savedLabel: "4h 10m",
  savedNote: "at 40 words a minute",
  daysUsed: 1038,
  longestStreak: 12,
  streakLabel: "5 days",
  firstDay: "2026-10-02",
  ...extra
});
const empty = {
  words: 0,
  wordsLabel: "0",
  dictations: 0,
  firstDay: ""
};

test("import sentences", () => {
  const cases = [
    [undefined, "No older history found on this computer."],
    [{files: 0, found: 0, imported: 0, duplicates: 0}, "No older history found on this computer."],
    [{files: 2, found: 0, imported: 0}, "No older history found on this computer."],
    [{files: 2, found: 5, imported: 0}, "Nothing new: all 5 older dictations were already counted."],
    [{files: 1, found: 1, imported: 0, duplicates: 1}, "Nothing new: all 1 older dictation was already counted."],
    [
      {files: 3, found: 114, imported: 98, duplicates: 16},
      "Imported 98 older dictations from 3 files. 16 were already counted."
    ],
    [
      {files: 1, found: 2, imported: 1, duplicates: 1}, "Imported 1 older dictation from 1 file. 1 was already counted."
    ],
    [{files: 4, found: 12345, imported: 12345, duplicates: 0}, "Imported 12,345 older dictations from 4 files."],
  ];
  for (const [report, line] of cases) assert.equal(importLine(report), line, JSON.stringify(report));
});

const tileTexts = (page) =>
    allByClass(page, "stats-tile").map((t) => t.children.filter((c) => !c.hidden).map((c) => c.textContent));

test("a view with dictations fills the hero and the tiles; an empty one shows the first-count text", async () => {
  const page = host();
  const {tm, calls, emit} = fakeTm({stats_state: empty});
  const cleanup = render(page, tm);
  await settle();
  assert.deepEqual(calls, [["stats_state", {}]]);
  assert.equal(byClass(page, "empty").hidden, false);
  assert.equal(byClass(page, "empty").textContent, EMPTY_TEXT);
  assert.equal(byClass(page, "stats-body").hidden, true);
  assert.ok(byText(page, "Import older history"), "the import section is always there");

  emit("stats-changed", filled());
  assert.equal(byClass(page, "empty").hidden, true);
  assert.equal(byClass(page, "stats-body").hidden, false);
  assert.equal(byClass(page, "stats-words").textContent, "12,480");
  const subs = allByClass(page, "stats-sub").map((s) => [s.textContent, s.hidden]);
  assert.deepEqual(subs, [["words dictated", false], ["Since 2026-10-02", false]]);
  assert.deepEqual(tileTexts(page), [
    ["Time saved", "4h 10m", "at 40 words a minute"], ["Dictations", "931"], ["Time spoken", "1h 22m"],
    ["Days used", "1,038"], ["Current streak", "5 days", "Longest: 12 days"]
  ]);

  emit("stats-changed", filled({words: 1, wordsLabel: "1", dictations: 1, longestStreak: 1, firstDay: ""}));
  assert.deepEqual(
      allByClass(page, "stats-sub").map((s) => [s.textContent, s.hidden]), [["word dictated", false], ["", true]]);
  assert.deepEqual(tileTexts(page).at(-1), ["Current streak", "5 days", "Longest: 1 day"]);
  cleanup();
  assert.equal(page.ownerDocument.head.children.length, 0);
  emit("stats-changed", empty);
  assert.equal(byClass(page, "stats-body").hidden, false, "no painting after cleanup");
});

test("import: busy button, painted view and sentence; a failure shows the notice and restores the button", async () => {
  const page = host();
  let release;
  let fail = false;
  const {tm, explained} = fakeTm({
    stats_state: () => Promise.reject("could not read stats.json"),
    stats_import: () => new Promise((resolve, reject) => {
      release = () =>
          (fail ? reject("import failed: disk") :
                  resolve({report: {files: 3, found: 114, imported: 98, duplicates: 16}, view: filled()}));
    }),
  });
  render(page, tm);
  await settle();
  const notice = byClass(page, "notice");
  assert.equal(notice.hidden, false);
  assert.deepEqual(explained, ["could not read stats.json"], "the error itself, no command name");

  const button = byText(page, "Import older history");
  button.dispatch({type: "click"});
  assert.equal(button.disabled, true);
  assert.equal(button.textContent, "Importing...");
  release();
  await settle();
  assert.equal(button.disabled, false);
  assert.equal(button.textContent, "Import older history");
  assert.equal(notice.hidden, true);
  assert.equal(
      byClass(page, "stats-result").textContent, "Imported 98 older dictations from 3 files. 16 were already counted.");
  assert.equal(byClass(page, "stats-words").textContent, "12,480");

  fail = true;
  button.dispatch({type: "click"});
  assert.equal(byClass(page, "stats-result").hidden, true, "the result line clears while importing");
  release();
  await settle();
  assert.equal(notice.hidden, false);
  assert.equal(button.disabled, false);
  assert.equal(button.textContent, "Import older history");
});
