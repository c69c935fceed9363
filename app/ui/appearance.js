// The hub's looks: theme and scheme (from the configuration, remembered for the first paint),
// projection size (this computer only) and the navigation width that follows from them.

export const APPEARANCE_KEY = "tm-appearance";
export const PROJECTION_KEY = "tm-projection";
export const PROJECTION_ZOOM = 1.4;
export const COMPACT_BELOW = 760;

export const resolveTheme = (theme) => (theme === "linear-precision" ? "linear-precision" : "tamsik");
export const resolveScheme = (scheme, prefersLight) =>
    (scheme === "light" || scheme === "dark" ? scheme :
         prefersLight                        ? "light" :
                                               "dark");
export const navMode = (innerWidth, projection) =>
    (innerWidth / (projection ? PROJECTION_ZOOM : 1) < COMPACT_BELOW ? "compact" : "full");

function guarded(fn, fallback) {
  try {
    return fn();
  } catch {
    return fallback;
  }
}

// The pair last applied, for the first paint before the configuration arrives.
export function rememberedAppearance(storage) {
  const raw = guarded(() => storage.getItem(APPEARANCE_KEY), null);
  if (raw === null || raw === undefined) return ["tamsik", "system"];
  const pair = guarded(() => JSON.parse(raw), null);
  return Array.isArray(pair) && pair.length === 2 ? pair : ["tamsik", "system"];
}

// "#RRGGBB" for a token's computed value; rgb() forms are converted, anything else kept.
export function hexColour(value) {
  const text = String(value).trim();
  const rgb = /^rgba?\(\s*(\d+)[ ,]+(\d+)[ ,]+(\d+)/i.exec(text);
  if (!rgb) return text.toUpperCase();
  return `#${rgb.slice(1, 4).map((n) => Number(n).toString(16).padStart(2, "0")).join("")}`.toUpperCase();
}

export function createAppearance({root, win, storage, backend, form}) {
  const prefersLight = () => Boolean(win.matchMedia?.("(prefers-color-scheme: light)").matches);
  let projection = false;

  const apply = (theme, scheme) => {
    const resolvedTheme = resolveTheme(theme);
    const resolvedScheme = resolveScheme(scheme, prefersLight());
    root.dataset.theme = resolvedTheme;
    root.dataset.scheme = resolvedScheme;
    form?.select("theme", resolvedTheme);
    form?.select("scheme", scheme ?? "system");
    guarded(() => storage.setItem(APPEARANCE_KEY, JSON.stringify([theme ?? null, scheme ?? null])));
    if (backend.desktop) {
      const style = win.getComputedStyle(root);
      backend
          .invoke("window_frame_set", {
            caption: hexColour(style.getPropertyValue("--canvas")),
            text: hexColour(style.getPropertyValue("--text")),
            dark: resolvedScheme === "dark",
          })
          .catch(() => {});
    }
  };

  const fitNav = () => {
    root.dataset.nav = navMode(win.innerWidth, projection);
  };

  const setProjection = (on) => {
    projection = on === true;
    root.dataset.projection = projection ? "on" : "off";
    form?.check("projection", projection);
    guarded(() => storage.setItem(PROJECTION_KEY, projection ? "on" : "off"));
    fitNav();
  };

  const start = () => {
    apply(...rememberedAppearance(storage));
    setProjection(guarded(() => storage.getItem(PROJECTION_KEY), null) === "on");
    win.addEventListener("resize", fitNav);
  };

  return {apply, fitNav, setProjection, start, projection: () => projection};
}
