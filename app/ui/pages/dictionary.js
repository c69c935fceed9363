// Dictionary: the word fixes applied to every dictation, and the old word list shown only so it
// can be emptied.
import {el, setLine} from "./sheet.js";

const filled = (text) => String(text ?? "").trim() !== "";

// The fixes with one phrase set to its replacement; an existing phrase keeps its place.
export function withFix(fixes, phrase, meant) { return {...fixes, [phrase]: meant}; }

export function withoutFix(fixes, phrase) {
  const next = {...fixes};
  delete next[phrase];
  return next;
}

export const fixesOf = (config) =>
    config?.replacements && typeof config.replacements === "object" && !Array.isArray(config.replacements) ?
    config.replacements :
    {};

const wordsOf = (config) => (Array.isArray(config?.vocabulary) ? config.vocabulary : []);

function labelledField(doc, label, placeholder) {
  const box = el(doc, "label", "field");
  const input = el(doc, "input", "input");
  input.type = "text";
  input.placeholder = placeholder;
  input.value = "";
  box.append(el(doc, "span", "", label), input);
  return {box, input};
}

// A section title followed by its count.
function setTitle(title, text, count) {
  const doc = title.ownerDocument;
  title.replaceChildren(el(doc, "span", "", text), el(doc, "span", "count", count === "" ? "" : ` ${count}`));
}

function emptyBlock(doc, title, line) {
  const block = el(doc, "div", "empty");
  block.append(el(doc, "strong", "", title), el(doc, "p", "", line));
  return block;
}

export function render(host, tm) {
  const doc = host.ownerDocument;
  const notice = el(doc, "div", "notice error");
  notice.setAttribute("role", "alert");
  notice.hidden = true;

  const save = async (patch) => {
    try {
      await tm.set(patch);
      setLine(notice, "");
      return true;
    } catch (error) {
      setLine(notice, tm.explain(error));
      return false;
    }
  };

  // Word fixes.
  const fixesTitle = el(doc, "h2", "section-title");
  const phrase = labelledField(doc, "Quorvel types", "git hub");
  const meant = labelledField(doc, "You meant", "GitHub");
  const add = el(doc, "button", "btn primary", "Add fix");
  add.type = "button";
  add.disabled = true;
  const entry = el(doc, "div", "cluster");
  entry.append(phrase.box, meant.box, add);
  const empty = emptyBlock(doc, "No word fixes yet", "Type what Quorvel wrote and what you meant, then press Add fix.");
  const rows = el(doc, "div", "list");
  const fixesSection = el(doc, "section", "section stack");
  fixesSection.append(
      fixesTitle, el(doc, "p", "hint", "Capital letters don't matter, and only whole words are changed."), entry, empty,
      rows);

  // Old word list.
  const wordsTitle = el(doc, "h2", "section-title");
  const chips = el(doc, "div", "cluster");
  const wordsSection = el(doc, "section", "section stack");
  wordsSection.append(
      wordsTitle,
      el(doc, "p", "hint",
         "Not used. These words were saved by an earlier version of Quorvel, and today's speech model ignores them. " +
             "If one of them keeps coming out wrong, add it as a word fix above. You can remove them here."),
      chips);

  host.append(
      el(doc, "p", "",
         "When a word keeps coming out wrong, add what Quorvel types and what you meant. Quorvel fixes it " +
             "every time after that."),
      notice, fixesSection, wordsSection);

  const removeButtons = [];
  const chipButtons = [];

  const paintFixes = () => {
    const fixes = Object.entries(fixesOf(tm.config));
    setTitle(fixesTitle, "Word fixes", fixes.length || "");
    empty.hidden = fixes.length > 0;
    rows.hidden = fixes.length === 0;
    removeButtons.length = 0;
    rows.replaceChildren(...fixes.map(([from, to], index) => {
      const row = el(doc, "div", "row");
      const text = el(doc, "span", "", `${from}  ->  ${to}`);
      text.style.flex = "1";
      // The two blanks around the arrow are part of the line.
      text.style.whiteSpace = "pre-wrap";
      const remove = el(doc, "button", "btn", "Remove");
      remove.type = "button";
      remove.setAttribute("aria-label", `Remove the fix ${from} to ${to}`);
      remove.addEventListener("click", async () => {
        if (!(await save({replacements: withoutFix(fixesOf(tm.config), from)}))) return;
        paintFixes();
        (removeButtons[Math.min(index, removeButtons.length - 1)] ?? phrase.input).focus();
      });
      removeButtons.push(remove);
      row.append(text, remove);
      return row;
    }));
  };

  const paintWords = () => {
    const words = wordsOf(tm.config);
    wordsSection.hidden = words.length === 0;
    setTitle(wordsTitle, "Old word list", words.length);
    chipButtons.length = 0;
    chips.replaceChildren(...words.map((word, index) => {
      const chip = el(doc, "span", "chip", word);
      const remove = el(doc, "button", "", "x");
      remove.type = "button";
      remove.setAttribute("aria-label", `Remove ${word}`);
      remove.addEventListener("click", async () => {
        if (!(await save({vocabulary: wordsOf(tm.config).filter((w) => w !== word)}))) return;
        paintWords();
        (chipButtons[Math.min(index, chipButtons.length - 1)] ?? phrase.input).focus();
      });
      chipButtons.push(remove);
      chip.append(remove);
      return chip;
    }));
  };

  const updateAdd = () => {
    add.disabled = !(filled(phrase.input.value) && filled(meant.input.value));
  };
  const addFix = async () => {
    const from = phrase.input.value.trim();
    const to = meant.input.value.trim();
    if (!from || !to) return;
    if (!(await save({replacements: withFix(fixesOf(tm.config), from, to)}))) return;
    phrase.input.value = "";
    meant.input.value = "";
    add.disabled = true;
    paintFixes();
    phrase.input.focus();
  };
  for (const input of [phrase.input, meant.input]) {
    input.addEventListener("input", updateAdd);
    input.addEventListener("keydown", (event) => {
      if (event.key !== "Enter") return;
      event.preventDefault();
      addFix();
    });
  }
  add.addEventListener("click", addFix);

  paintFixes();
  paintWords();
  return () => {};
}
