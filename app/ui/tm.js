// The page contract: the one object through which every page reaches the core.
import {errorText, explain} from "./explain.js";

export function createTm(backend) {
  const tm = {
    config: {},
    defaults: {},
    invoke: (name, args = {}) => backend.invoke(name, args),
    on: (event, handler) => backend.listen(event, handler),
    captureArmed: (armed) => {
      if (!backend.desktop) return Promise.resolve();
      return backend.invoke("hotkey_capture", {armed}).then(() => undefined, () => undefined);
    },
    set: async (patch) => {
      let config;
      try {
        config = await backend.invoke("config_set", {patch});
      } catch (error) {
        throw errorText(error);
      }
      tm.config = config;
      return config;
    },
    explain,
  };
  return tm;
}
