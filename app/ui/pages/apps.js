// Apps: per-program profiles with their own paste choice and rewrite mode. Stored and shown only.
import {holdToConfirm} from "../polish.js";

import {addStyleSheet, el, setLine} from "./sheet.js";

const OFF = Object.freeze([{modeId: "off", label: "Off"}]);
const PASTE = Object.freeze([["auto", "Auto-paste"], ["clip", "Clipboard only"]]);

export const profilesOf = (config) =>
    config?.app_profiles && typeof config.app_profiles === "object" && !Array.isArray(config.app_profiles) ?
    config.app_profiles :
    {};

// The profiles with one program's profile changed, its other members carried over.
export const withProfile = (profiles, exe, change) => ({...profiles, [exe]: {...profiles[exe], ...change}});

export const countLine = (n) => `${n} ${n === 1 ? "app" : "apps"}`;

// The profile a newly added program gets, from the global choices.
export const newProfile = (config) =>
    ({autotype: config?.autotype !== false, enhance_mode: config?.enhance_mode ?? "off"});

function segment(doc, name, label, choices, selected, onChoose) {
  const group = el(doc, "div", "seg");
  group.setAttribute("role", "radiogroup");
  group.setAttribute("aria-label", label);
  for (const [value, text] of choices) {
    const item = el(doc, "label");
    const radio = el(doc, "input");
    radio.type = "radio";
    radio.name = name;
    radio.value = value;
    radio.checked = value === selected;
    radio.addEventListener("change", () => {
      if (radio.checked) onChoose(value);
    });
    item.append(radio, el(doc, "span", "", text));
    group.append(item);
  }
  return group;
}

export function render(host, tm, {hold = {}} = {}) {
  const doc = host.ownerDocument;
  const removeSheet = addStyleSheet(doc, new URL("./apps.css", import.meta.url).href);
  let modes = OFF;
  let labels = {};
  let groups = 0;

  const notice = el(doc, "div", "notice error");
  notice.setAttribute("role", "alert");
  notice.hidden = true;
  const add = el(doc, "button", "btn primary", "Add current app");
  add.type = "button";
  const empty = el(doc, "div", "empty");
  empty.append(
      el(doc, "strong", "", "No app profiles yet"),
      el(doc, "p", "", "Add an app to give it its own paste and enhance choices."));
  const count = el(doc, "p", "count apps-count");
  count.setAttribute("aria-live", "polite");
  const list = el(doc, "div", "apps-list");
  host.append(
      el(doc, "p", "apps-intro",
         "Each program can paste and enhance its own way. Programs are listed by file name, like firefox."),
      notice, add, empty, count, list);

  const save = async (profiles) => {
    try {
      tm.config = await tm.set({app_profiles: profiles});
    } catch (error) {
      setLine(notice, tm.explain(error));
      return;
    }
    setLine(notice, "");
    paint();
  };

  function paint() {
    const profiles = profilesOf(tm.config);
    const entries = Object.entries(profiles);
    empty.hidden = entries.length > 0;
    setLine(count, entries.length ? countLine(entries.length) : "");
    list.replaceChildren(...entries.map(([exe, profile]) => {
      const item = el(doc, "div", "card stack");
      const head = el(doc, "div", "apps-head");
      const remove = el(doc, "button", "btn danger");
      remove.type = "button";
      remove.setAttribute("aria-label", `Hold to remove ${exe}`);
      holdToConfirm(remove, {
        label: "Hold to remove",
        onConfirm: () => {
          const rest = {...profilesOf(tm.config)};
          delete rest[exe];
          save(rest);
        },
        ...hold,
      });
      head.append(el(doc, "span", "apps-name", labels[exe] ?? exe), remove);
      // Radio names must not collide between repaints of the same page.
      groups += 1;
      const paste = segment(
          doc, `paste-${groups}`, `Paste mode for ${exe}`, PASTE, profile?.autotype === false ? "clip" : "auto",
          (value) => save(withProfile(profilesOf(tm.config), exe, {autotype: value === "auto"})));
      const mode = segment(
          doc, `mode-${groups}`, `Enhance mode for ${exe}`, modes.map((m) => [m.modeId, m.label]),
          profile?.enhance_mode ?? "off",
          (value) => save(withProfile(profilesOf(tm.config), exe, {enhance_mode: value})));
      item.append(head, paste, mode);
      return item;
    }));
  }

  add.addEventListener("click", async () => {
    setLine(notice, "");
    let reply;
    try {
      reply = await tm.invoke("apps_foreground_exe", {});
    } catch {
      setLine(notice, "Couldn't see which program you were using. Try again.");
      return;
    }
    const exe = reply?.exe;
    if (typeof exe !== "string" || exe === "") {
      setLine(notice, "Couldn't see the foreground app.");
      return;
    }
    const profiles = profilesOf(tm.config);
    if (Object.hasOwn(profiles, exe)) {
      setLine(notice, `${exe} is already listed.`);
      return;
    }
    save({...profiles, [exe]: newProfile(tm.config)});
  });

  paint();
  tm.invoke("apps_labels", {}).then((reply) => {
    if (reply && typeof reply === "object") labels = reply;
    paint();
  }, () => {});
  tm.invoke("enhance_modes_list", {})
      .then(
          (reply) => {
            if (Array.isArray(reply) && reply.length > 0) modes = reply;
          },
          () => setLine(notice, "Quorvel could not list its enhance modes. Paste choices still work."))
      .then(paint);

  return removeSheet;
}
