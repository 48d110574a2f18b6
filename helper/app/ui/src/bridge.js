// The page's way to the application: one message channel with replies. A command answers
// the JSON text of {ok, value} or {ok, error}; events arrive through the receiver below, which the
// application calls with the event's name and its payload as JSON text.
const bridge = (() => {
  const listeners = new Map();
  const post = (message) => window.webkit.messageHandlers.vesparol.postMessage(message);
  const invoke = async (cmd, args = {}) => {
    // The envelope comes as JSON text, so the value keeps the order of its keys.
    const answer = JSON.parse(await post({ cmd, args }));
    if (answer && answer.ok === true) return answer.value;
    throw answer ? answer.error : "the application gave no answer";
  };
  // Resolves, once the application knows of the listener, to the function that ends it.
  const listen = async (event, callback) => {
    let callbacks = listeners.get(event);
    const first = callbacks === undefined;
    if (first) {
      callbacks = new Set();
      listeners.set(event, callbacks);
    }
    callbacks.add(callback);
    if (first) await invoke("event:listen", { event });
    return async () => {
      callbacks.delete(callback);
      if (callbacks.size === 0 && listeners.get(event) === callbacks) {
        listeners.delete(event);
        await invoke("event:unlisten", { event });
      }
    };
  };
  const on_focus = (callback) => listen("window://focus", (e) => callback(e.payload === true));
  const receive = (name, payload) => {
    const callbacks = listeners.get(name);
    if (callbacks === undefined) return;
    let value;
    try {
      value = JSON.parse(payload);
    } catch {
      return;
    }
    for (const callback of [...callbacks]) callback({ event: name, payload: value });
  };
  return Object.freeze({ invoke, listen, on_focus, receive });
})();
Object.defineProperty(window, "__vesparol", { value: bridge, writable: false, configurable: false });
