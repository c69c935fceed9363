// A stand-in for the page contract: scripted command replies, recorded calls, events to fire.
import {errorText} from "../explain.js";
import {FakeDocument} from "../fake-dom.test.mjs";

export const settle = () => new Promise((resolve) => setTimeout(resolve, 5));

export function fakeTm(replies = {}) {
  const calls = [];
  const handlers = new Map();
  const explained = [];
  const tm = {
    config: {},
    invoke: (name, args = {}) => {
      calls.push([name, args]);
      const reply = replies[name];
      if (reply === undefined) return Promise.reject(`unknown command ${name}`);
      try {
        return Promise.resolve(typeof reply === "function" ? reply(args) : reply);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    on: (event, fn) => {
      handlers.set(event, fn);
      return () => handlers.delete(event);
    },
    explain: (error) => {
      explained.push(error);
      return `explained: ${errorText(error)}`;
    },
  };
  return {tm, calls, handlers, explained, replies, emit: (event, payload) => handlers.get(event)?.(payload)};
}

export function host() {
  const doc = new FakeDocument();
  const node = doc.createElement("div");
  doc.body.append(node);
  return node;
}

export const byClass = (root, name) => root.find((n) => n.classList.contains(name));
export const allByClass = (root, name) => {
  const out = [];
  const walk = (n) => {
    if (n.classList.contains(name)) out.push(n);
    n.children.forEach(walk);
  };
  walk(root);
  return out;
};
export const byText = (root, text) => root.find((n) => n.tagName === "BUTTON" && n.textContent === text);
