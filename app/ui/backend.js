// Where the hub's commands and events go: the program's page bridge inside the program, the
// in-memory preview anywhere else.
import {createPreviewBackend} from "./preview.js";

// The program's page bridge, when the page runs inside it.
export function desktopBackend(bridge) {
  return {
    desktop: true,
    pillPinned: false,
    invoke: (name, args = {}) => bridge.invoke(name, args),
    listen: (event, fn) => {
      let stop = null;
      let ended = false;
      // The subscription is made after the caller returns, so it may end it before it starts.
      queueMicrotask(() => {
        if (!ended) stop = bridge.listen(event, (payload) => fn(payload));
      });
      return () => {
        ended = true;
        stop?.();
      };
    },
  };
}

export function chooseBackend(win = globalThis) {
  return win.quorvel ? desktopBackend(win.quorvel) : createPreviewBackend({search: win.location?.search ?? ""});
}
