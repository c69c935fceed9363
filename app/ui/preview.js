// The back end of the hub opened in a plain browser: configuration in memory and synthetic
// answers of the program's shapes, so pages can be looked at and photographed. Nothing here
// reads or writes the user's files or history.

export const PREVIEW_CONFIG = Object.freeze({
  model: "small",
  hotkey: "f9",
  autotype: true,
  device: "auto",
  language: "en",
  vocabulary: ["GitHub", "PyTorch"],
  replacements: {"git hub": "GitHub", "py torch": "PyTorch"},
  strip_fillers: true,
  filler_words: ["um", "umm", "uh", "uhh", "erm"],
  sound_cues: true,
  toggle_mode: false,
  app_profiles: {"code.exe": {enhance_mode: "prompt"}},
  enhance_mode: "off",
  hud: true,
  hud_idle_visible: true,
  hud_idle_hide_s: 8,
  onboarded: true,
  hold_keys: ["right_option"],
});

const SAMPLES = [
  ["09:41", "Send the draft to the design group before lunch, and ask about the icon sizes."],
  ["09:12", "Remind me to book the train for Thursday."],
  ["Yesterday 17:30", "The build passes on both machines now; the flaky test was waiting on a sleep."],
];

function historyView(query = "") {
  const q = query.toLowerCase();
  const rows = SAMPLES.filter(([, text]) => text.toLowerCase().includes(q)).map(([when, text]) => {
    const words = text.split(/\s+/).filter(Boolean).length;
    return {rawText: text, quote: `"${text}"`, meta: `${when} · ${words} words · 2.4s`};
  });
  return {rows, wordsLine: "31 words dictated today", savedLine: "1m estimated typing time saved"};
}

function statsView(empty) {
  if (empty) {
    return {
      words: 0,
      wordsLabel: "0",
      dictations: 0,
      dictationsLabel: "0",
      spokenLabel: "0m",
      spokenNote: "",
      savedLabel: "0m",
      savedNote: "",
      daysUsed: 0,
      currentStreak: 0,
      longestStreak: 0,
      streakLabel: "",
      firstDay: null,
      imported: 0
    };
  }
  return {
    words: 12480,
    wordsLabel: "12,480",
    dictations: 931,
    dictationsLabel: "931",
    spokenLabel: "1h 22m",
    spokenNote: "time spent speaking",
    savedLabel: "4h 10m",
    savedNote: "against typing at 40 words a minute",
    daysUsed: 38,
    currentStreak: 5,
    longestStreak: 12,
    streakLabel: "5 days",
    firstDay: "2026-10-02",
    imported: 0
  };
}

const ENHANCE_MODES = [
  {modeId: "off", label: "Off", blurb: "Leave the words as dictated. Nothing is rewritten."},
  {modeId: "clean", label: "Clean up", blurb: "Light cleanup of punctuation, fillers, and false starts."},
  {modeId: "email", label: "Email", blurb: "Shape the dictation into a professional email body."},
  {modeId: "prompt", label: "AI prompt", blurb: "Turn the dictation into an instruction for a coding agent."},
];

// Pinned states of the status pill for screenshots, chosen with ?pill=NAME.
export const PILL_STATES = Object.freeze({
  warming: {hasEngine: false, gpuCompiled: true},
  download: {hasEngine: false, gpuCompiled: true, download: [157286400, 681574400]},
  failed:
      {hasEngine: false, error: "The speech model file is damaged. Quorvel will download it again.", gpuCompiled: true},
});

export function createPreviewBackend({search = ""} = {}) {
  const params = new URLSearchParams(search);
  const listeners = new Map();
  let config = null;
  let query = "";
  const pinned = PILL_STATES[params.get("pill")];

  const emit = (event, payload) => {
    for (const fn of [...(listeners.get(event) ?? [])]) fn(payload);
  };

  const answers = {
    config_get: () => {
      config ??= structuredClone({theme: "tamsik", scheme: "system", ...PREVIEW_CONFIG});
      return {path: "(preview)", exists: true, config: structuredClone(config)};
    },
    config_set: ({patch}) => {
      config = {...(config ?? answers.config_get().config), ...structuredClone(patch)};
      emit("config-changed", structuredClone(config));
      return structuredClone(config);
    },
    history_state: () => historyView(query),
    history_set_query: ({query: q}) => {
      query = String(q ?? "");
      return historyView(query);
    },
    history_copy: () => null,
    history_paste_again: () => null,
    engine_status: () => ({...(pinned ?? {hasEngine: false, gpuCompiled: true})}),
    engine_retry: () => null,
    enhance_modes_list: () => ENHANCE_MODES,
    apps_labels: () => ({"code.exe": "VS Code", "slack.exe": "Slack", "obsidian.exe": "Obsidian"}),
    apps_foreground_exe: () => ({exe: "code.exe"}),
    settings_state_get: () =>
        ({modelChoices: ["parakeet"], micName: "Default input", hasEngine: false, configPath: "(preview)"}),
    config_file_open: () => null,
    startup_folder_open: () => null,
    stats_state: () => statsView(params.get("stats") === "empty"),
    stats_import: () => ({report: {files: 0, added: 0, skipped: 0}, view: statsView(params.get("stats") === "empty")}),
  };

  return {
    desktop: false,
    pillPinned: Boolean(pinned),
    invoke: async (name, args = {}) => {
      const answer = answers[name];
      if (!answer) throw `${name} is not available in the preview`;
      return answer(args ?? {});
    },
    listen: (event, fn) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(fn);
      return () => listeners.get(event)?.delete(fn);
    },
  };
}
