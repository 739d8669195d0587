// Injected by the page tests at document start, before the bridge and the page script: a clock
// that moves only when the test advances it, and a record of every error the page meets.
(() => {
  "use strict";
  let now = 0;
  let nextId = 1;
  const timers = new Map(); // id => { at, every, callback, args }
  const problems = [];

  function add(callback, delay, repeat, args) {
    const ms = Math.max(0, Number(delay) || 0);
    const id = nextId++;
    timers.set(id, { at: now + ms, every: repeat ? Math.max(1, ms) : 0, callback, args });
    return id;
  }
  window.setTimeout = (callback, delay, ...args) => add(callback, delay, false, args);
  window.setInterval = (callback, delay, ...args) => add(callback, delay, true, args);
  window.clearTimeout = window.clearInterval = (id) => timers.delete(id);

  // The earliest due timer up to `end`, the lower id first among equals.
  function next(end) {
    let found = null;
    for (const [id, t] of timers)
      if (t.at <= end && (found === null || t.at < found[1].at)) found = [id, t];
    return found;
  }

  // Runs the timers due within `ms` in time order; microtasks run between them, as in a browser.
  async function advance(ms) {
    const end = now + ms;
    for (let due = next(end); due !== null; due = next(end)) {
      const [id, t] = due;
      now = t.at;
      if (t.every > 0) t.at += t.every;
      else timers.delete(id);
      try {
        t.callback(...t.args);
      } catch (error) {
        problems.push("timer: " + String(error));
      }
      await null;
    }
    now = end;
  }

  function timersLeft() {
    return [...timers.values()].map((t) => ({ due: t.at - now, every: t.every }));
  }

  window.addEventListener(
    "error",
    (e) => {
      if (e.target === window) problems.push("error: " + e.message);
      else problems.push("load: " + (e.target.src || e.target.href || e.target.tagName));
    },
    true,
  );
  window.addEventListener("unhandledrejection", (e) => problems.push("rejection: " + e.reason));
  document.addEventListener("securitypolicyviolation", (e) =>
    problems.push("policy: " + e.violatedDirective + " " + e.blockedURI),
  );
  for (const level of ["error", "warn"]) {
    const original = console[level];
    console[level] = (...args) => {
      problems.push("console." + level + ": " + args.map(String).join(" "));
      original.apply(console, args);
    };
  }

  Object.defineProperty(window, "__page_test", {
    value: Object.freeze({ advance, timers: timersLeft, problems: () => problems.slice() }),
  });
})();
