// One plain sentence for an error from the core. The raw text goes to the console only.

const GENERIC = "That didn't work. Try again. If it keeps failing, close and reopen Quorvel.";

const IN_USE = /^hotkey ([A-Za-z0-9_]+) is in use by another app/;

const RULES = [
  [
    (t) => t.includes("not available in the preview"), () => "The preview can't do this. It works in the installed app."
  ],
  [
    (t) => t.startsWith("could not save"),
    () =>
        "Couldn't save. Quorvel can't write to its settings file. Close it if it is open in another app, then try again."
  ],
  [
    (t) => t.startsWith("could not read") || t.includes("not valid JSON") || t.includes("not a JSON object"),
    () =>
        "Couldn't save. The settings file has a mistake in it. Open it from Settings, Advanced, fix it, then try again."
  ],
  [
    (t) => t.startsWith("hotkey must be one of"),
    () => "That key can't be used here. Pick one of the F keys, F1 to F24."
  ],
  [
    (t) => IN_USE.test(t),
    (t) => `${IN_USE.exec(t)[1].toUpperCase()} can't be used here, another app is using it. Pick another key.`
  ],
  [
    (t) => t.startsWith("unknown setting") || t.includes("must be the same type") || t.includes("must be one of"),
    () => "Couldn't save that. Close and reopen Quorvel, then try again."
  ],
  [(t) => t.startsWith("could not open"), () => "Couldn't open that. Check it still exists, then try again."],
  [
    (t) => t.includes("clipboard") || t.includes("copy failed"),
    () => "Couldn't use the clipboard. Another app may be holding it; try again."
  ],
];

// The text of an error however it arrives: a text, something with a message, or anything else.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}

export function explain(error, log = console) {
  const raw = errorText(error);
  log.error?.(`[quorvel] ${raw}`);
  for (const [matches, sentence] of RULES) {
    if (matches(raw)) return sentence(raw);
  }
  return GENERIC;
}
