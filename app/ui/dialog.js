// The modal layer shared by the first-run dialog and the update prompt: the rest of the page is
// inert while it is open, Tab wraps inside it, and closing gives focus back.
import {el} from "./pages/sheet.js";

const FOCUSABLE = new Set(["BUTTON", "INPUT", "TEXTAREA", "SELECT"]);

// The enabled controls of a subtree in document order, skipping hidden parts.
export function focusables(root) {
  const out = [];
  const walk = (node) => {
    if (node.hidden) return;
    if (FOCUSABLE.has(node.tagName) && !node.disabled) out.push(node);
    for (const child of node.children) walk(child);
  };
  walk(root);
  return out;
}

let serial = 0;

export function openDialog(doc, {onEscape} = {}) {
  const previous = doc.activeElement;
  const layer = el(doc, "div", "onb-overlay");
  const dialog = el(doc, "div", "onb-dialog");
  dialog.setAttribute("role", "dialog");
  dialog.setAttribute("aria-modal", "true");
  const title = el(doc, "h2", "page-title");
  title.id = `dialog-title-${++serial}`;
  dialog.setAttribute("aria-labelledby", title.id);
  layer.append(dialog);

  const others = [...doc.body.children];
  const wasInert = others.map((node) => node.inert);
  for (const node of others) node.inert = true;
  doc.body.append(layer);

  const onKey = (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      onEscape?.();
      return;
    }
    if (event.key !== "Tab") return;
    const items = focusables(dialog);
    if (items.length === 0) return;
    const first = items[0];
    const last = items.at(-1);
    if (event.shiftKey && doc.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && doc.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };
  layer.addEventListener("keydown", onKey);

  let open = true;
  const close = () => {
    if (!open) return;
    open = false;
    layer.removeEventListener("keydown", onKey);
    layer.remove();
    others.forEach((node, i) => (node.inert = wasInert[i]));
    previous?.focus?.();
  };
  return {layer, dialog, title, close, isOpen: () => open};
}
