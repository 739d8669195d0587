// The bridge object `shell`, injected at document start into the top frame of every page the
// shell shows. Calls travel to the shell as JSON text and come back as JSON text, so objects keep
// their key order; nothing here evaluates text as code.
(() => {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "shell")) return;

  const channel = window.webkit.messageHandlers.shell;
  const handlers = new Map(); // listener id => handler
  let nextId = 1;

  // Invokes a command by name; resolves with its answer, rejects with its error text.
  async function invoke(command, args) {
    const message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    const reply = JSON.parse(await channel.postMessage(message));
    if (Object.prototype.hasOwnProperty.call(reply, "error")) throw reply.error;
    return reply.ok;
  }

  // Calls `handler({event, payload})` for each `event`; resolves with a function that unlistens.
  async function listen(event, handler) {
    const id = nextId++;
    // Registered before the shell knows it, so an event that follows the answer finds it.
    handlers.set(id, handler);
    try {
      await invoke("plugin:event|listen", { event, handler: id });
    } catch (error) {
      handlers.delete(id);
      throw error;
    }
    return () => unlisten(event, id);
  }

  // Stops the listener `id` of `event`.
  async function unlisten(event, id) {
    handlers.delete(id);
    await invoke("plugin:event|unlisten", { event, handler: id });
  }

  // Called by the shell with a batch of events: [[event, [listener ids], payload JSON text], ...].
  function receive(batch) {
    for (const [event, ids, text] of JSON.parse(batch)) {
      const payload = JSON.parse(text);
      for (const id of ids) {
        const handler = handlers.get(id);
        if (handler === undefined) continue;
        try {
          handler({ event, payload });
        } catch (error) {
          console.error(error);
        }
      }
    }
  }

  Object.defineProperty(window, "shell", {
    value: Object.freeze({ invoke, listen, unlisten }),
  });
  Object.defineProperty(window, "__shell_receive", { value: receive });
})();
