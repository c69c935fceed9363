import assert from "node:assert/strict";
import {test} from "node:test";

import {key} from "../fake-dom.test.mjs";

import {render, withFix} from "./dictionary.js";
import {allByClass, byText, fakeTm, host, settle} from "./fake-tm.test.mjs";

function dictionary(config, fail = () => false) {
  const page = host();
  const fake = fakeTm();
  fake.tm.config = config;
  const saves = [];
  fake.tm.set = async (patch) => {
    saves.push(patch);
    if (fail(patch)) throw "could not save config.json";
    fake.tm.config = {...fake.tm.config, ...patch};
    return fake.tm.config;
  };
  render(page, fake.tm);
  const inputs = [];
  page.find((n) => {
    if (n.tagName === "INPUT") inputs.push(n);
    return false;
  });
  return {page, saves, doc: page.ownerDocument, phrase: inputs[0], meant: inputs[1], ...fake};
}

const named = (page, name) => page.find((n) => n.getAttribute("aria-label") === name);
const type = (input, text) => {
  input.value = text;
  input.dispatch({type: "input"});
};

test("a fix keeps its place when its phrase is set again; capitals make another entry", () => {
  const fixes = {"git hub": "GitHub", "pie torch": "PyTorch"};
  assert.deepEqual(
      Object.entries(withFix(fixes, "git hub", "Github")), [["git hub", "Github"], ["pie torch", "PyTorch"]]);
  assert.deepEqual(Object.keys(withFix(fixes, "Git hub", "X")), ["git hub", "pie torch", "Git hub"]);
});

test("adding saves trimmed texts, clears the fields and focuses the first; Enter adds too", async () => {
  const d = dictionary({replacements: {}, vocabulary: []});
  const add = byText(d.page, "Add fix");
  assert.ok(d.page.find((n) => n.textContent === "No word fixes yet"));
  type(d.phrase, "  git hub ");
  assert.equal(add.disabled, true, "both fields are needed");
  type(d.meant, "   ");
  assert.equal(add.disabled, true, "blanks are not text");
  type(d.meant, " GitHub ");
  assert.equal(add.disabled, false);
  add.dispatch({type: "click"});
  await settle();
  assert.deepEqual(d.saves, [{replacements: {"git hub": "GitHub"}}]);
  assert.deepEqual([d.phrase.value, d.meant.value, add.disabled], ["", "", true]);
  assert.equal(d.doc.activeElement, d.phrase);
  assert.ok(named(d.page, "Remove the fix git hub to GitHub"));
  assert.ok(d.page.find((n) => n.textContent === "git hub  ->  GitHub"));

  type(d.phrase, "pie torch");
  type(d.meant, "PyTorch");
  const enter = d.meant.dispatch(key("Enter"));
  assert.ok(enter.defaultPrevented);
  await settle();
  assert.deepEqual(d.saves.at(-1), {replacements: {"git hub": "GitHub", "pie torch": "PyTorch"}});
});

test("a failed add keeps the fields and shows the notice", async () => {
  const d = dictionary({replacements: {}}, () => true);
  type(d.phrase, "git hub");
  type(d.meant, "GitHub");
  byText(d.page, "Add fix").dispatch({type: "click"});
  await settle();
  assert.deepEqual([d.phrase.value, d.meant.value], ["git hub", "GitHub"]);
  const notice = d.page.find((n) => n.getAttribute("role") === "alert");
  assert.equal(notice.hidden, false);
  assert.ok(d.page.find((n) => n.textContent === "No word fixes yet"), "nothing repainted");
});

test("removing moves focus to the Remove button at the same place, the last one, then the first field", async () => {
  const d = dictionary({replacements: {a: "A", b: "B", c: "C"}});
  named(d.page, "Remove the fix b to B").dispatch({type: "click"});
  await settle();
  assert.deepEqual(d.saves.at(-1), {replacements: {a: "A", c: "C"}});
  assert.equal(d.doc.activeElement, named(d.page, "Remove the fix c to C"));
  named(d.page, "Remove the fix c to C").dispatch({type: "click"});
  await settle();
  assert.equal(d.doc.activeElement, named(d.page, "Remove the fix a to A"));
  named(d.page, "Remove the fix a to A").dispatch({type: "click"});
  await settle();
  assert.equal(d.doc.activeElement, d.phrase);
  assert.equal(d.page.find((n) => n.textContent === "No word fixes yet").parent.hidden, false);
});

test("the old word list shows only with words, removes every occurrence and hides when empty", async () => {
  assert.equal(
      dictionary({vocabulary: []})
          .page.find((n) => n.tagName === "SECTION" && n.children[0].textContent.startsWith("Old word list"))
          .hidden,
      true);
  const d = dictionary({vocabulary: ["GitHub", "PyTorch", "GitHub"]});
  const section = d.page.find((n) => n.tagName === "SECTION" && n.children[0].textContent.startsWith("Old word list"));
  assert.equal(section.hidden, false);
  assert.equal(allByClass(section, "count")[0].textContent, " 3");
  named(d.page, "Remove GitHub").dispatch({type: "click"});
  await settle();
  assert.deepEqual(d.saves.at(-1), {vocabulary: ["PyTorch"]});
  assert.equal(d.doc.activeElement, named(d.page, "Remove PyTorch"));
  named(d.page, "Remove PyTorch").dispatch({type: "click"});
  await settle();
  assert.equal(section.hidden, true);
  assert.equal(d.doc.activeElement, d.phrase);
});
