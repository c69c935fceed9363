// The shared controls of the hub's pages: key capture, the processor choice and the plain
// sentence for the device the engine runs on.

export const DEVICE_CHOICES = Object.freeze([
  {value: "auto", label: "Auto"},
  {value: "gpu", label: "Graphics card"},
  {value: "cpu", label: "Processor"},
]);

function keyCap(doc, text) {
  const cap = doc.createElement("span");
  cap.className = "kbd";
  cap.textContent = text;
  return cap;
}

// The name a captured key is stored under.
export function keyName(key) {
  const name = String(key).toLowerCase();
  if (name === " ") return "space";
  if (name === "escape" || name === "esc") return "esc";
  return name;
}

// A button that shows the current key and, once armed, takes the next key press as the new one.
// The control only ever ends showing a key whose save succeeded.
// With `listen` it is armed from the start.
export function keyCapture(button, {value, onChange, onArm, listen = false} = {}) {
  const doc = button.ownerDocument;
  // The window's capturing listeners run before any of the document's.
  const keys = doc.defaultView ?? doc;
  let current = value;
  let armed = false;
  let alive = true;

  const show = () => button.replaceChildren(keyCap(doc, armed ? "Press a key" : String(current ?? "")));
  button.setAttribute("aria-live", "polite");

  const disarm = () => {
    if (!armed) return;
    armed = false;
    keys.removeEventListener("keydown", onKey, true);
    onArm?.(false);
    show();
  };

  const onKey = (event) => {
    event.preventDefault();
    event.stopPropagation();
    event.stopImmediatePropagation?.();
    if (event.key === "Escape") {
      disarm();
      return;
    }
    const previous = current;
    const name = keyName(event.key);
    current = name;
    disarm();
    const restore = () => {
      if (!alive) return;
      current = previous;
      show();
    };
    let result;
    try {
      result = onChange?.(name);
    } catch {
      restore();
      return;
    }
    Promise.resolve(result).then((ok) => {
      if (ok === false) restore();
    }, restore);
  };

  const arm = () => {
    armed = true;
    keys.addEventListener("keydown", onKey, true);
    onArm?.(true);
    show();
  };

  const onClick = () => (armed ? disarm() : arm());
  const onButtonKey = (event) => {
    if (armed || (event.key !== "Enter" && event.key !== " ")) return;
    event.preventDefault();
    arm();
  };
  button.addEventListener("click", onClick);
  button.addEventListener("keydown", onButtonKey);
  if (listen)
    arm();
  else
    show();

  return () => {
    alive = false;
    disarm();
    button.removeEventListener("click", onClick);
    button.removeEventListener("keydown", onButtonKey);
  };
}

// The choice shown for a stored device value: graphics back-ends count as the graphics card.
export function deviceChoice(value) {
  const text = String(value ?? "");
  if (DEVICE_CHOICES.some((c) => c.value === text)) return text;
  return /^(cuda|vulkan)$/i.test(text) ? "gpu" : "auto";
}

export function deviceSegment(current, onChange, name = "device", doc = globalThis.document) {
  const group = doc.createElement("div");
  group.className = "seg";
  group.setAttribute("role", "radiogroup");
  group.setAttribute("aria-label", "Run speech on");
  const radios = DEVICE_CHOICES.map(({value, label}) => {
    const item = doc.createElement("label");
    const radio = doc.createElement("input");
    radio.type = "radio";
    radio.name = name;
    radio.value = value;
    radio.addEventListener("change", () => {
      if (radio.checked) onChange?.(value);
    });
    const text = doc.createElement("span");
    text.textContent = label;
    item.append(radio, text);
    group.append(item);
    return radio;
  });
  group.setValue = (value) => {
    for (const radio of radios) radio.checked = radio.value === value;
  };
  group.setValue(deviceChoice(current));
  return group;
}

export function plainDevice(device, gpuCompiled = true) {
  const text = String(device ?? "").toLowerCase();
  if (!text.startsWith("cpu")) return "Running on your graphics card.";
  if (text.includes("unavailable")) return "Running on your processor, because your graphics card didn't start.";
  if (gpuCompiled === false || text.includes("no gpu")) {
    return "Running on your processor. This copy of Quorvel can't use a graphics card.";
  }
  return "Running on your processor.";
}
