// The main window's page: shows this computer's state from `status`, polled every 3 s, and drives
// the app's commands from its buttons. Everything goes through the shell's bridge object.
"use strict";

// The build puts the app's cloud origin here, so that both compare with the same value.
const CLOUD_ORIGIN = "__CLOUD__";
const POLL_MS = 3000;
const SAVED_MS = 3000;

// Permission name => its phrase in the permission sentence. The rows' labels are in the page.
const ASKS = new Map([
  ["screen_recording", "Screen Recording"],
  ["accessibility", "Accessibility"],
  ["administrator", "control of apps run as administrator"],
]);

const invoke = window.shell.invoke;

const nameLine = document.getElementById("name");
const stateLine = document.getElementById("state");
const block = document.getElementById("permissions");
const codeLine = document.getElementById("code");
const primary = document.getElementById("primary");
const errorLine = document.getElementById("error");
const updateButton = document.getElementById("update");
const logsButton = document.getElementById("logs");

let busy = false; // connect or update, started by run(), is in progress
let checking = false; // a status poll waits for its answer
let ready = false; // signed in to our cloud, connected, not starting, nothing missing
let needed = []; // permission names this computer asks for
let refocus = null; // the button a running command was started from while it had the focus

// A list from the app, or an empty one for anything else (absent, null, not a list).
function names(value) {
  return Array.isArray(value) ? value.map(String) : [];
}

// A JSON object, not null and not a list.
function isObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function nonEmptyText(value) {
  return typeof value === "string" && value !== "";
}

// The state and error lines are live regions: writing the same text again may announce it again.
function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

// A disabled button loses the focus to the body. Once the command has ended and the button is
// enabled again, the focus goes back to it, unless the user has put it elsewhere meanwhile.
function giveFocusBack() {
  if (busy || refocus === null || refocus.disabled) return;
  const button = refocus;
  refocus = null;
  const current = document.activeElement;
  if (!button.hidden && (current === document.body || current === button))
    button.focus();
}

// "https://a/" => "https://a"; "https://a//" stays "https://a/" and so does not match.
function signedInHere(status) {
  if (status.signed_in !== true || typeof status.cloud !== "string") return false;
  const cloud = status.cloud.endsWith("/") ? status.cloud.slice(0, -1) : status.cloud;
  return cloud === CLOUD_ORIGIN;
}

// ["accessibility", "administrator"] =>
//   "Allow Accessibility and control of apps run as administrator to finish connecting."
function permissionSentence(missing) {
  const phrases = missing.map((name) => ASKS.get(name) ?? name);
  return "Allow " + phrases.join(" and ") + " to finish connecting.";
}

function renderPermissions(missing, visible = true) {
  block.hidden = visible === false || needed.length === 0;
  for (const row of block.querySelectorAll("[data-permission]")) {
    const name = row.dataset.permission;
    const granted = !missing.includes(name);
    const value = row.lastElementChild;
    row.hidden = !needed.includes(name);
    value.textContent = granted ? "Allowed" : "Needed";
    if (granted) value.className = "allowed";
    else value.removeAttribute("class");
  }
}

function render(status) {
  // Every key is read before anything changes, so an answer of null fails the poll whole.
  const missing = names(status.missing);
  const signedIn = signedInHere(status);
  const name = status.name;
  ready = signedIn && status.connected === true && status.starting !== true && missing.length === 0;
  needed = names(status.needed);

  renderPermissions(missing, signedIn);
  if (ready) errorLine.hidden = true;
  nameLine.textContent = name ?? "";
  stateLine.classList.toggle("connected", ready);
  if (missing.length > 0 && signedIn) setText(stateLine, permissionSentence(missing));
  else if (ready) setText(stateLine, "Connected. Your screen is ready.");
  else if (signedIn) setText(stateLine, "This computer is not connected.");
  else setText(stateLine, "See this computer from any browser.");
  if (ready) primary.textContent = "Open screens";
  else if (missing.length > 0 && signedIn) primary.textContent = "Finish setup";
  else if (signedIn) primary.textContent = "Connect";
  else primary.textContent = "Connect this computer";
  primary.disabled = false;
  giveFocusBack();
}

async function refresh() {
  if (busy || checking) return;
  checking = true;
  try {
    const status = await invoke("status");
    // A command started meanwhile: its end polls again.
    if (!busy) render(status);
  } catch (error) {
    if (!busy) {
      ready = false;
      // The green mark would claim a connection this answer cannot vouch for.
      stateLine.classList.remove("connected");
      setText(stateLine, "Setup needs attention.");
      primary.textContent = "Connect this computer";
      showError(error);
    }
  } finally {
    checking = false;
  }
}

function showError(error) {
  // A failed poll repeats its error every 3 s; one already shown is announced once.
  const text = String(error);
  if (errorLine.hidden) errorLine.textContent = text;
  else setText(errorLine, text);
  errorLine.hidden = false;
  primary.disabled = false;
  giveFocusBack();
}

async function run(command, button) {
  if (busy) return;
  refocus = document.activeElement === button ? button : null;
  busy = true;
  primary.disabled = true;
  updateButton.disabled = true;
  errorLine.hidden = true;
  try {
    await invoke(command);
    if (command === "update") updateButton.hidden = true;
  } catch (error) {
    showError(error);
  }
  busy = false;
  codeLine.hidden = true;
  updateButton.disabled = false;
  await refresh();
  // A poll still out enables the primary button when its answer comes.
  giveFocusBack();
}

primary.addEventListener("click", () => {
  if (ready) invoke("open_screens").catch(showError);
  else run("connect", primary);
});

updateButton.addEventListener("click", () => run("update", updateButton));

logsButton.addEventListener("click", async () => {
  try {
    await invoke("export_logs");
  } catch (error) {
    showError(error);
    return;
  }
  logsButton.textContent = "Saved to Downloads";
  setTimeout(() => {
    logsButton.textContent = "Export logs";
  }, SAVED_MS);
});

window.shell.listen("update", ({ payload }) => {
  if (!isObject(payload) || !nonEmptyText(payload.version)) return;
  updateButton.textContent = "Update to " + payload.version;
  updateButton.hidden = false;
});

window.shell.listen("setup", ({ payload }) => {
  if (payload === null) return;
  if (isObject(payload.permissions)) {
    needed = names(payload.permissions.needed);
    renderPermissions(names(payload.permissions.missing));
    return;
  }
  const handoff = isObject(payload.handoff) ? payload.handoff : {};
  stateLine.classList.remove("connected");
  if (nonEmptyText(handoff.url)) setText(stateLine, "Finish signing in in your browser.");
  else if (handoff.instructions != null) setText(stateLine, String(handoff.instructions));
  else if (payload.message != null) setText(stateLine, String(payload.message));
  else setText(stateLine, "Connecting…");
  const code = nonEmptyText(handoff.code) ? handoff.code : "";
  codeLine.textContent = code;
  codeLine.hidden = code === "";
});

refresh();
setInterval(refresh, POLL_MS);
