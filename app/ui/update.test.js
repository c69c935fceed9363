import assert from "node:assert/strict";
import {test} from "node:test";

import {focusables} from "./dialog.js";
import {FakeDocument, key} from "./fake-dom.test.mjs";
import {byText, fakeTm, settle} from "./pages/fake-tm.test.mjs";
import {offerUpdateOnLaunch, progressLine, showUpdatePrompt, updatesCard} from "./update.js";

const VIEW = {
  current: "1.2.0",
  available: {version: "1.3.0", notes: "Faster start."}
};

function page() {
  const doc = new FakeDocument();
  const main = doc.createElement("main");
  const opener = doc.createElement("button");
  main.append(opener);
  doc.body.append(main);
  opener.focus();
  return {doc, main, opener};
}

test("progress lines in mebibytes with one decimal", () => {
  const cases = [
    [{got: 1048576, total: 10 * 1048576}, "Downloading, 1.0 of 10.0 MB"],
    [{got: 1572864, total: null}, "Downloading, 1.5 MB"],
    [{got: 0}, "Downloading, 0.0 MB"],
  ];
  for (const [progress, line] of cases) assert.equal(progressLine(progress), line);
});

test("the prompt: inert page, focus on Update, Tab wraps, Later closes and gives focus back", () => {
  const {doc, main, opener} = page();
  const {tm} = fakeTm();
  const prompt = showUpdatePrompt(tm, VIEW, doc);
  assert.ok(prompt);
  assert.equal(main.inert, true);
  assert.equal(showUpdatePrompt(tm, VIEW, doc), null, "one prompt at a time");
  const dialog = prompt.dialog;
  assert.equal(dialog.getAttribute("role"), "dialog");
  assert.ok(dialog.find((n) => n.textContent === "Quorvel 1.3.0 is available. Update now?"));
  assert.ok(dialog.find(
      (n) => n.textContent === "You're on Quorvel 1.2.0. Quorvel closes, updates, and opens again by itself."));
  const [later, update] = focusables(dialog);
  assert.equal(doc.activeElement, update);
  assert.ok(update.dispatch(key("Tab")).defaultPrevented);
  assert.equal(doc.activeElement, later);
  later.dispatch(key("Tab", {shiftKey: true}));
  assert.equal(doc.activeElement, update);
  later.dispatch({type: "click"});
  assert.ok(!main.inert);
  assert.equal(doc.body.children.length, 1, "layer removed");
  assert.equal(doc.activeElement, opener);
  assert.equal(showUpdatePrompt(tm, {current: "1.2.0", available: null}, doc), null, "nothing without a version");
});

test("installing: progress, Escape ignored while busy; a failure turns Later into Close", async () => {
  const {doc} = page();
  let finish;
  const fake = fakeTm({update_install: () => new Promise((resolve, reject) => (finish = {resolve, reject}))});
  const prompt = showUpdatePrompt(fake.tm, VIEW, doc);
  const update = byText(prompt.dialog, "Update");
  update.dispatch({type: "click"});
  const status = prompt.dialog.find((n) => n.getAttribute("role") === "status");
  assert.equal(status.textContent, "Downloading...");
  assert.equal(focusables(prompt.dialog).length, 0, "both buttons disabled");
  fake.emit("update-progress", {got: 5 * 1048576, total: null});
  assert.equal(status.textContent, "Downloading, 5.0 MB");
  update.dispatch(key("Escape"));
  assert.equal(doc.body.children.length, 2, "Escape does not close while installing");
  finish.reject("The update could not be checked. Quorvel 1.2.0 is unchanged.");
  await settle();
  assert.equal(status.textContent, "The update could not be checked. Quorvel 1.2.0 is unchanged.");
  assert.ok(prompt.dialog.find((n) => n.textContent === "The update didn't finish"));
  assert.equal(byText(prompt.dialog, "Update"), null);
  const close = byText(prompt.dialog, "Close");
  assert.equal(doc.activeElement, close);
  assert.equal(fake.handlers.size, 0, "progress subscription ended");
  close.dispatch(key("Escape"));
  assert.equal(doc.body.children.length, 1);
});

test("the Settings card: version, up to date, available opens the prompt, failure text as sent", async () => {
  const {doc} = page();
  const replies = {update_current: "1.2.0", update_check: {current: "1.2.0", available: null}};
  const fake = fakeTm(replies);
  const card = updatesCard(fake.tm, doc.createElement("section"));
  await settle();
  assert.ok(card.find((n) => n.textContent === "You're on Quorvel 1.2.0."));
  const button = byText(card, "Check for updates");
  const status = card.find((n) => n.getAttribute("role") === "status");
  button.dispatch({type: "click"});
  assert.equal(button.disabled, true);
  assert.equal(status.textContent, "Checking...");
  await settle();
  assert.equal(status.textContent, "Quorvel is up to date.");
  assert.equal(button.disabled, false);
  assert.equal(doc.body.children.length, 1, "no prompt");

  for (const sentence
           of ["Couldn't reach the update server. Check your connection.",
               "No update source is configured for this build. Quorvel 1.2.0 is still installed."]) {
    replies.update_check = () => {
      throw sentence;
    };
    button.dispatch({type: "click"});
    await settle();
    assert.equal(status.textContent, sentence, "the asked-for check shows the core's sentence");
  }

  replies.update_check = VIEW;
  button.dispatch({type: "click"});
  await settle();
  assert.equal(status.textContent, "Quorvel 1.3.0 is available.");
  assert.equal(doc.body.children.length, 2, "the prompt opened");
  byText(doc.body, "Later").dispatch({type: "click"});
});

test(
    "the launch check waits, stays quiet without an update or on failure, logs nothing without an update source," +
        " and does nothing outside the program",
    async () => {
      const {doc} = page();
      const logged = [];
      const log = {error: (line) => logged.push(line)};
      const run = async (reply, live = true) => {
        const fake = fakeTm({update_check: reply});
        offerUpdateOnLaunch(fake.tm, live, 1, {doc, log});
        await settle();
        return fake.calls.length;
      };
      assert.equal(await run({current: "1", available: null}, false), 0);
      assert.equal(await run({current: "1", available: null}), 1);
      assert.equal(doc.body.children.length, 1);
      await run(() => Promise.reject("offline"));
      await run(
          () => Promise.reject("No update source is configured for this build. Quorvel 1.2.0 is still installed."));
      assert.deepEqual(logged, ["[quorvel] offline"], "a build without an update source is not a failure");
      assert.equal(doc.body.children.length, 1);
      await run(VIEW);
      assert.equal(doc.body.children.length, 2);
      byText(doc.body, "Later").dispatch({type: "click"});
    });

// Last: a successful install ends the program, so its prompt never closes.
test("a successful install says so", async () => {
  const {doc} = page();
  const ok = fakeTm({update_install: null});
  const prompt = showUpdatePrompt(ok.tm, VIEW, doc);
  byText(prompt.dialog, "Update").dispatch({type: "click"});
  await settle();
  assert.ok(prompt.dialog.find((n) => n.textContent === "Installing. Quorvel will open again in a moment."));
});
