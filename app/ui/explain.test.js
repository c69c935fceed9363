import assert from "node:assert/strict";
import {test} from "node:test";

import {errorText, explain} from "./explain.js";

const quiet = {
  logged: [],
  error(line) { this.logged.push(line); }
};

test("each core error becomes its sentence; the raw text goes only to the console", () => {
  const cases = [
    ["config_set is not available in the preview", "The preview can't do this. It works in the installed app."],
    ["could not save config.json: Permission denied", /^Couldn't save\. Quorvel can't write to its settings file\./],
    ["could not read config.json: No such file", /^Couldn't save\. The settings file has a mistake in it\./],
    ["line 3: not valid JSON", /has a mistake in it/],
    ["config.json is not a JSON object", /has a mistake in it/],
    ["hotkey must be one of f1..f24", "That key can't be used here. Pick one of the F keys, F1 to F24."],
    ["hotkey f13 is in use by another app", "F13 can't be used here, another app is using it. Pick another key."],
    ["hotkey media_play is in use by another app (grab refused)", /^MEDIA_PLAY can't be used here/],
    ["hotkey f1 f2 is in use by another app", /^That didn't work/],
    ["unknown setting 'colour'", "Couldn't save that. Close and reopen Quorvel, then try again."],
    ["'volume' must be the same type as its default", /^Couldn't save that\./],
    ["'mode' must be one of hold, toggle", /^Couldn't save that\./],
    ["could not open /tmp/x: gone", "Couldn't open that. Check it still exists, then try again."],
    ["clipboard busy", "Couldn't use the clipboard. Another app may be holding it; try again."],
    ["copy failed", /^Couldn't use the clipboard/],
    ["'hold_keys' must be from left_ctrl, right_ctrl", /^That didn't work\. Try again\./],
    ["", "That didn't work. Try again. If it keeps failing, close and reopen Quorvel."],
  ];
  for (const [raw, want] of cases) {
    quiet.logged.length = 0;
    const got = explain(raw, quiet);
    if (want instanceof RegExp)
      assert.match(got, want, raw);
    else
      assert.equal(got, want, raw);
    assert.deepEqual(quiet.logged, [`[quorvel] ${raw}`]);
  }
});

test("errors of any shape are read as text", () => {
  assert.equal(errorText("plain"), "plain");
  assert.equal(errorText(new Error("could not save x")), "could not save x");
  assert.equal(errorText({message: "m"}), "m");
  assert.equal(errorText(42), "42");
  assert.equal(errorText(null), "null");
  assert.match(explain(new Error("could not open it"), quiet), /^Couldn't open that/);
});
