// The hub's pages in navigation order. Pages without a row of their own name the row they light.
export const PAGES = Object.freeze([
  {key: "home", title: "Home"},
  {key: "dictionary", title: "Dictionary"},
  {key: "enhance", title: "Enhance"},
  {key: "apps", title: "Apps"},
  {key: "settings", title: "Settings"},
  {key: "stats", title: "Stats", parent: "home"},
]);

export const NAV_ROWS = Object.freeze(PAGES.filter((p) => !p.parent).map((p) => p.key));

export const pageOf = (key) => PAGES.find((p) => p.key === key);

// The page a fragment names; anything else opens Home.
export function pageKey(hash) {
  const key = String(hash ?? "").replace(/^#/, "");
  return pageOf(key) ? key : "home";
}

export const navRowOf = (key) => pageOf(key)?.parent ?? key;
