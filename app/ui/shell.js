// The hub: routing between the pages, the appearance choices, the page contract, the banner for
// an unreadable settings file and the speech-model status pill.
import {createAppearance} from "./appearance.js";
import {chooseBackend} from "./backend.js";
import {watchEngineLoad} from "./engine_load.js";
import {errorText, explain} from "./explain.js";
import {maybeOnboard} from "./onboarding.js";
import {navRowOf, pageKey, pageOf} from "./pages.js";
import {liveActivity} from "./polish.js";
import {createRouter} from "./router.js";
import {soundEnabled} from "./sound.js";
import {createTm} from "./tm.js";
import {offerUpdateOnLaunch} from "./update.js";

const SETTINGS_UNREADABLE = (raw) => `Quorvel couldn't read its settings file (${
    raw}). Fix the file or move it somewhere else, then reopen Quorvel. Nothing was changed.`;

const doc = document;
const root = doc.documentElement;
const $ = (id) => doc.getElementById(id);
const storage = (() => {
  try {
    return window.localStorage;
  } catch {
    return {getItem: () => null, setItem: () => {}};
  }
})();
const reducedMotion = () => Boolean(window.matchMedia?.("(prefers-reduced-motion: reduce)").matches);

const backend = chooseBackend(window);
const tm = createTm(backend);

const popover = $("appearance-pop");
const form = {
  select: (name, value) => {
    for (const input of popover.querySelectorAll(`input[name="${name}"]`)) input.checked = input.value === value;
  },
  check: (name, on) => {
    popover.querySelector(`input[name="${name}"]`).checked = on;
  },
};
const appearance = createAppearance({root, win: window, storage, backend, form});

function setStatus(state) {
  $("status").dataset.state = state;
  if (state === "preview") $("status-label").textContent = "Preview";
}

function wirePopover() {
  const area = $("appearance");
  const button = $("appearance-button");
  const status = $("appearance-status");
  const open = (on) => {
    popover.hidden = !on;
    button.setAttribute("aria-expanded", String(on));
    if (on) {
      status.textContent = "";
      popover.querySelector("input:checked")?.focus();
    }
  };
  button.addEventListener("click", () => open(popover.hidden));
  area.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || popover.hidden) return;
    open(false);
    button.focus();
  });
  // A focus change with no target happens while a label inside is clicked: that keeps it open.
  area.addEventListener("focusout", (event) => {
    if (event.relatedTarget && !area.contains(event.relatedTarget)) open(false);
  });
  doc.addEventListener("pointerdown", (event) => {
    if (!popover.hidden && !area.contains(event.target)) open(false);
  });
  popover.addEventListener("change", async (event) => {
    const input = event.target;
    if (input.name === "projection") {
      appearance.setProjection(input.checked);
      status.textContent = "Saved on this computer";
      return;
    }
    const configured = [tm.config.theme, tm.config.scheme];
    const next = input.name === "theme" ? [input.value, tm.config.scheme] : [tm.config.theme, input.value];
    appearance.apply(...next);
    try {
      await tm.set({[input.name]: input.value});
      status.textContent = "Saved";
    } catch (error) {
      appearance.apply(...configured);
      status.textContent = explain(error);
    }
  });
}

function markRow(key) {
  const row = navRowOf(key);
  for (const link of $("nav").querySelectorAll("a[data-row]")) {
    if (link.dataset.row === row)
      link.setAttribute("aria-current", "page");
    else
      link.removeAttribute("aria-current");
  }
  doc.title = `${pageOf(key).title} - Quorvel`;
}

const router = createRouter({
  host: $("page-host"),
  area: $("page-area"),
  tm,
  loadPage: (key) => import(`./pages/${key}.js`),
  reducedMotion,
});

function route() {
  const key = pageKey(location.hash);
  markRow(key);
  return router(key);
}

async function boot() {
  // The window sounds take the stored choice now, before anything could play.
  soundEnabled();
  appearance.start();
  wirePopover();
  $("skip").addEventListener("click", (event) => {
    event.preventDefault();
    $("page-area").focus();
  });
  window.matchMedia?.("(prefers-color-scheme: light)").addEventListener?.("change", () => {
    appearance.apply(tm.config.theme, tm.config.scheme);
  });

  if (!backend.desktop) setStatus("preview");
  try {
    const state = await backend.invoke("config_get", {});
    tm.config = state.config ?? {};
    tm.defaults = state.defaults ?? {};
    appearance.apply(tm.config.theme, tm.config.scheme);
  } catch (error) {
    setStatus("error");
    const banner = $("banner");
    banner.textContent = SETTINGS_UNREADABLE(errorText(error));
    banner.hidden = false;
  }
  tm.on("config-changed", (config) => {
    tm.config = config;
    appearance.apply(config?.theme, config?.scheme);
  });
  window.addEventListener("hashchange", route);
  route();
  maybeOnboard(tm, backend.desktop);
  if (tm.config.onboarded === true) offerUpdateOnLaunch(tm, backend.desktop);
  if (backend.desktop || backend.pillPinned) {
    watchEngineLoad({invoke: tm.invoke, pill: liveActivity, copy: (text) => navigator.clipboard.writeText(text)});
  }
}

boot();
