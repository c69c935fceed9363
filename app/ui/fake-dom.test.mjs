// A small stand-in for the document, enough for the controls' tests: elements with children,
// attributes, classes, listeners (capture first) and events that can be stopped.
class ClassList {
  constructor() { this.set = new Set(); }
  add(...names) { names.forEach((n) => this.set.add(n)); }
  remove(...names) { names.forEach((n) => this.set.delete(n)); }
  contains(name) { return this.set.has(name); }
}

class Target {
  constructor() { this.listeners = []; }
  addEventListener(type, fn, capture = false) {
    this.listeners.push({type, fn, capture: capture === true || capture?.capture === true});
  }
  removeEventListener(type, fn, capture = false) {
    const c = capture === true || capture?.capture === true;
    this.listeners = this.listeners.filter((l) => !(l.type === type && l.fn === fn && l.capture === c));
  }
  fire(event, capture) {
    for (const l of [...this.listeners]) {
      if (l.type === event.type && l.capture === capture && !event.stopped) l.fn(event);
    }
  }
}

export class FakeElement extends Target {
  constructor(doc, tag) {
    super();
    this.ownerDocument = doc;
    this.tagName = tag.toUpperCase();
    this.children = [];
    this.attributes = {};
    this.classList = new ClassList();
    this.style = {
      setProperty: (k, v) => {
        this.style[k] = v;
      }
    };
    this.dataset = {};
    this.hidden = false;
    this.parent = null;
    this._text = "";
    this.disabled = false;
  }
  set className(v) {
    this.classList = new ClassList();
    this.classList.add(...String(v).split(/\s+/).filter(Boolean));
  }
  get className() { return [...this.classList.set].join(" "); }
  set textContent(v) {
    this.children = [];
    this._text = String(v);
  }
  get textContent() { return this._text + this.children.map((c) => c.textContent).join(""); }
  setAttribute(k, v) { this.attributes[k] = String(v); }
  getAttribute(k) { return this.attributes[k] ?? null; }
  removeAttribute(k) { delete this.attributes[k]; }
  append(...nodes) {
    for (const n of nodes) {
      n.parent = this;
      this.children.push(n);
    }
  }
  replaceChildren(...nodes) {
    this.children = [];
    this._text = "";
    this.append(...nodes);
  }
  remove() {
    if (!this.parent) return;
    this.parent.children = this.parent.children.filter((c) => c !== this);
    this.parent = null;
  }
  focus() { this.ownerDocument.activeElement = this; }
  // Dispatches to the document's capturing listeners first, then to this element and up.
  dispatch(init) {
    const event = {
      ...init,
      defaultPrevented: false,
      stopped: false,
      target: this,
      preventDefault() { this.defaultPrevented = true; },
      stopPropagation() { this.stopped = true; },
      stopImmediatePropagation() { this.stopped = true; }
    };
    this.ownerDocument.fire(event, true);
    for (let node = this; node && !event.stopped; node = node.parent) {
      node.fire(event, false);
    }
    if (!event.stopped) this.ownerDocument.fire(event, false);
    return event;
  }
  find(predicate) {
    if (predicate(this)) return this;
    for (const c of this.children) {
      const hit = c.find(predicate);
      if (hit) return hit;
    }
    return null;
  }
}

export class FakeDocument extends Target {
  constructor() {
    super();
    this.head = new FakeElement(this, "head");
    this.body = new FakeElement(this, "body");
  }
  createElement(tag) { return new FakeElement(this, tag); }
}

export const key = (k, extra = {}) => ({type: "keydown", key: k, ...extra});
