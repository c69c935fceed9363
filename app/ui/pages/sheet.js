// A page's own style sheet, present only while the page is on screen.
export function addStyleSheet(doc, href) {
  const link = doc.createElement("link");
  link.rel = "stylesheet";
  link.href = href;
  doc.head.append(link);
  return () => link.remove();
}

// A small element with a class and, optionally, its text.
export function el(doc, tag, className = "", text = null) {
  const node = doc.createElement(tag);
  if (className) node.className = className;
  if (text !== null) node.textContent = text;
  return node;
}

// A line that takes no room while it has nothing to say.
export function setLine(node, text) {
  const value = text == null ? "" : String(text);
  node.textContent = value;
  node.hidden = value === "";
}
