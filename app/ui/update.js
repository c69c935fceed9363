// The update prompts: the quiet check after launch, the prompt with its download progress, and the
// Updates card of the Settings page. Finding and installing the update is the core's work.
import {openDialog} from "./dialog.js";
import {errorText} from "./explain.js";
import {el, setLine} from "./pages/sheet.js";

export const LAUNCH_DELAY_MS = 4000;
// The core's sentence for a build without an update source, which is how every build starts: the
// quiet check has nothing to report then, while the Settings card still shows it.
export const NO_UPDATE_SOURCE = "No update source is configured for this build.";
const MEBIBYTE = 1048576;

const mb = (bytes) => (Number(bytes) / MEBIBYTE).toFixed(1);

export function progressLine({got, total} = {}) {
  return total ? `Downloading, ${mb(got)} of ${mb(total)} MB` : `Downloading, ${mb(got)} MB`;
}

export const checkForUpdates = (tm) => tm.invoke("update_check", {});

let promptOpen = false;

export function showUpdatePrompt(tm, view, doc = globalThis.document) {
  const available = view?.available;
  if (promptOpen || !available) return null;
  promptOpen = true;
  let busy = false;
  let stopProgress = null;

  const frame = openDialog(doc, {onEscape: () => finish()});
  const {dialog, title} = frame;
  title.textContent = `Quorvel ${available.version} is available. Update now?`;
  const status = el(doc, "p", "hint");
  status.setAttribute("role", "status");
  const later = el(doc, "button", "btn", "Later");
  const update = el(doc, "button", "btn primary", "Update");
  later.type = update.type = "button";
  const actions = el(doc, "div", "onb-actions");
  actions.append(later, update);
  dialog.append(
      title,
      el(doc, "p", "hint", `You're on Quorvel ${view.current}. Quorvel closes, updates, and opens again by itself.`));
  if (available.notes) {
    const notes = el(doc, "pre", "notice", String(available.notes));
    notes.style.whiteSpace = "pre-wrap";
    dialog.append(notes);
  }
  dialog.append(status, actions);

  function finish() {
    if (busy) return;
    stopProgress?.();
    stopProgress = null;
    frame.close();
    promptOpen = false;
  }
  later.addEventListener("click", finish);
  update.addEventListener("click", async () => {
    if (busy) return;
    busy = true;
    later.disabled = update.disabled = true;
    status.textContent = "Downloading...";
    stopProgress = tm.on("update-progress", (progress) => {
      status.textContent = progressLine(progress);
    });
    try {
      await tm.invoke("update_install", {});
      status.textContent = "Installing. Quorvel will open again in a moment.";
    } catch (error) {
      busy = false;
      stopProgress?.();
      stopProgress = null;
      title.textContent = "The update didn't finish";
      status.textContent = errorText(error);
      update.remove();
      later.textContent = "Close";
      later.disabled = false;
      later.focus();
    }
  });
  update.focus();
  return {dialog, close: finish};
}

export function offerUpdateOnLaunch(
    tm, live, delay = LAUNCH_DELAY_MS, {doc = globalThis.document, log = console} = {}) {
  if (!live) return;
  setTimeout(async () => {
    try {
      const view = await checkForUpdates(tm);
      if (view?.available) showUpdatePrompt(tm, view, doc);
    } catch (error) {
      const text = errorText(error);
      if (!text.startsWith(NO_UPDATE_SOURCE)) log.error?.(`[quorvel] ${text}`);
    }
  }, delay);
}

export function updatesCard(tm, card) {
  const doc = card.ownerDocument;
  const line = el(doc, "p", "", "You're on Quorvel.");
  const button = el(doc, "button", "btn", "Check for updates");
  button.type = "button";
  const status = el(doc, "p", "hint");
  status.setAttribute("role", "status");
  status.hidden = true;
  card.append(line, button, status);
  const showVersion = (version) => {
    if (version) line.textContent = `You're on Quorvel ${version}.`;
  };
  tm.invoke("update_current", {}).then(showVersion, () => {});
  button.addEventListener("click", async () => {
    button.disabled = true;
    setLine(status, "Checking...");
    try {
      const view = await checkForUpdates(tm);
      showVersion(view?.current);
      if (view?.available) {
        setLine(status, `Quorvel ${view.available.version} is available.`);
        showUpdatePrompt(tm, view, doc);
      } else {
        setLine(status, "Quorvel is up to date.");
      }
    } catch (error) {
      setLine(status, errorText(error));
    } finally {
      button.disabled = false;
    }
  });
  return card;
}
