// Enhance: the choice of a rewrite mode and, under Advanced, the rewrite endpoint and model. These
// are stored and shown only.
import {addStyleSheet, el, setLine} from "./sheet.js";

function textField(doc, label, placeholder, value) {
  const box = el(doc, "label", "field");
  const input = el(doc, "input", "input");
  input.type = "text";
  input.placeholder = placeholder;
  input.value = value ?? "";
  box.append(el(doc, "span", "", label), input);
  return {box, input};
}

export function render(host, tm) {
  const doc = host.ownerDocument;
  const removeSheet = addStyleSheet(doc, new URL("./enhance.css", import.meta.url).href);

  const notice = el(doc, "div", "notice error");
  notice.setAttribute("role", "alert");
  notice.hidden = true;
  const save = async (patch) => {
    try {
      await tm.set(patch);
      setLine(notice, "");
      return true;
    } catch (error) {
      setLine(notice, tm.explain(error));
      return false;
    }
  };

  const group = el(doc, "div", "enhance-modes");
  group.setAttribute("role", "radiogroup");
  group.setAttribute("aria-label", "Enhance mode");
  const empty = el(doc, "div", "empty");
  empty.append(
      el(doc, "strong", "", "No enhance modes yet"),
      el(doc, "p", "", "Quorvel could not list its rewrite modes. Dictation still works as usual."));
  empty.hidden = true;

  const toggle = el(doc, "button", "btn enhance-toggle");
  toggle.type = "button";
  const toggleState = el(doc, "span", "count", "Show");
  toggle.append(el(doc, "span", "", "Advanced"), toggleState);
  toggle.setAttribute("aria-expanded", "false");
  const advanced = el(doc, "div", "enhance-advanced stack");
  advanced.hidden = true;
  toggle.addEventListener("click", () => {
    advanced.hidden = !advanced.hidden;
    toggle.setAttribute("aria-expanded", String(!advanced.hidden));
    toggleState.textContent = advanced.hidden ? "Show" : "Hide";
  });

  const config = tm.config ?? {};
  for (const [key, label, placeholder] of [
           ["enhance_endpoint", "Endpoint", "http://127.0.0.1:11434/v1"], ["enhance_model", "Model", "qwen2.5:7b"]]) {
    const {box, input} = textField(doc, label, placeholder, config[key]);
    // Saved as typed: an endpoint or model name is the user's own text.
    input.addEventListener("blur", async () => {
      const configured = tm.config?.[key] ?? "";
      if (input.value === configured) return;
      if (!(await save({[key]: input.value}))) input.value = tm.config?.[key] ?? "";
    });
    advanced.append(box);
  }

  host.append(
      el(doc, "p", "hint", "Optional rewrite on this PC, before the text is pasted."), notice, group, empty, toggle,
      advanced);

  const radios = [];
  const selectConfigured = () => {
    for (const radio of radios) radio.checked = radio.value === tm.config?.enhance_mode;
  };
  const paintModes = (modes) => {
    radios.length = 0;
    group.replaceChildren(...modes.map((mode) => {
      const card = el(doc, "label", "enhance-mode");
      const radio = el(doc, "input");
      radio.type = "radio";
      radio.name = "enhance_mode";
      radio.value = mode.modeId;
      radio.addEventListener("change", async () => {
        if (radio.checked && !(await save({enhance_mode: mode.modeId}))) selectConfigured();
      });
      radios.push(radio);
      card.append(
          radio, el(doc, "span", "enhance-label", mode.label ?? mode.modeId),
          el(doc, "span", "enhance-blurb", mode.blurb ?? ""));
      return card;
    }));
    selectConfigured();
    empty.hidden = modes.length > 0;
  };

  tm.invoke("enhance_modes_list", {}).then((modes) => paintModes(Array.isArray(modes) ? modes : []), (error) => {
    setLine(notice, tm.explain(error));
    paintModes([]);
  });

  return removeSheet;
}
