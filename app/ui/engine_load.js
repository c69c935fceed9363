// Watches the speech model load after launch through the status pill. Polling only reads; it never
// starts or reloads anything, and an engine ready at the first look shows nothing.
import {plainDevice} from "./controls.js";

export const POLL_MS = 1000;
export const RETRY_POLL_MS = 500;
export const MAX_POLLS = 120;
const MIB = 1048576;

// The device sentence as a pill detail: "running on your graphics card".
export function deviceDetail(status) {
  return plainDevice(status.device, status.gpuCompiled).replace(/^R/, "r").replace(/\.$/, "");
}

// `copy` puts a text on the clipboard (for the models folder of a failure).
export function watchEngineLoad({invoke, pill, copy = null, wait = (ms) => new Promise((r) => setTimeout(r, ms))}) {
  let polls = 0;
  let shown = false;
  let retrying = false;

  const open = (detail) => {
    pill.start("Speech model", detail, retry);
    shown = true;
  };

  // One look; true when another should follow.
  async function look() {
    let status;
    try {
      status = await invoke("engine_status", {});
    } catch {
      return false;
    }
    if (status?.error) {
      if (!shown) open("warming up");
      const folder = typeof status.modelsFolder === "string" && status.modelsFolder ? status.modelsFolder : null;
      pill.fail(String(status.error), folder && {label: "Models folder", path: folder, copy});
      return false;
    }
    if (status?.hasEngine === true) {
      if (shown) pill.succeed(status.device !== undefined ? deviceDetail(status) : "ready");
      return false;
    }
    if (!shown) open("warming up");
    const download = status?.download;
    if (Array.isArray(download) && download.length === 2) {
      const [received, total] = download.map(Number);
      // A download is progress, not a stall.
      polls = 0;
      pill.update({
        detail: `downloading, ${Math.round(received / MIB)} of ${Math.round(total / MIB)} MB`,
        progress: received / Math.max(total, 1),
      });
    } else {
      pill.update({detail: "warming up", progress: null});
    }
    polls++;
    if (polls >= MAX_POLLS) {
      pill.fail("still not ready after two minutes");
      return false;
    }
    return true;
  }

  async function poll() {
    while (await look()) await wait(POLL_MS);
  }

  async function retry() {
    if (retrying) return;
    retrying = true;
    polls = 0;
    open("trying again");
    try {
      await invoke("engine_retry", {});
    } catch {
      // The next poll says whether the engine came back.
    }
    await wait(RETRY_POLL_MS);
    retrying = false;
    await poll();
  }

  return poll();
}
