// Renders one page module at a time into the host, fading between pages. Overlapping routes are
// settled by a counter: only the latest one renders.
import {pageOf} from "./pages.js";

export const FADE_MS = 160;
export const RENDER_FAILED = "This page didn't open. Click another page, then come back.";

export function createRouter({
  host,
  area,
  tm,
  loadPage,
  reducedMotion = () => false,
  wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  log = console
}) {
  let counter = 0;
  let cleanup = null;

  const showTitle = (title, line) => {
    const doc = host.ownerDocument;
    const heading = doc.createElement("h1");
    heading.className = "page-title";
    heading.textContent = title;
    host.append(heading);
    if (line) {
      const hint = doc.createElement("p");
      hint.textContent = line;
      host.append(hint);
    }
  };

  return async function route(key) {
    const mine = ++counter;
    const page = pageOf(key);
    let module = null;
    try {
      module = await loadPage(key);
    } catch {
      module = null;
    }
    if (mine !== counter) return false;
    host.classList.add("faded");
    if (!reducedMotion()) await wait(FADE_MS);
    if (mine !== counter) return false;
    try {
      cleanup?.();
    } catch {
      // A page that fails to clean up must not keep the next one out.
    }
    cleanup = null;
    host.replaceChildren();
    area.scrollTop = 0;
    if (typeof module?.render === "function") {
      try {
        const result = module.render(host, tm);
        cleanup = typeof result === "function" ? result : null;
      } catch (error) {
        host.replaceChildren();
        showTitle(page.title, RENDER_FAILED);
        log.error?.("[quorvel]", error);
      }
    } else {
      showTitle(page.title);
    }
    host.classList.remove("faded");
    return true;
  };
}
