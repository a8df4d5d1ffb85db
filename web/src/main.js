// The smallest page that shows the window works: it asks the native side who it is and which
// language it speaks, shows the answers, and shows the last event the native side sent it.

import { invoke, listen } from "./bridge.js";

const EVENTS = ["app-lifecycle", "navigate-view", "proxy-stop-finished"];

function show(id, value, state) {
  const element = document.getElementById(id);
  element.textContent = typeof value === "string" ? value : JSON.stringify(value, null, 2);
  if (state) element.dataset.state = state;
}

async function start() {
  for (const name of EVENTS) {
    await listen(name, ({ payload }) => show("last-event", { event: name, payload }));
  }
  await Promise.all([ask("app_info", "app-info"), ask("app_locale", "app-locale")]);
}

async function ask(command, id) {
  try {
    show(id, await invoke(command), "answered");
  } catch (error) {
    show(id, error, "failed");
  }
}

start();
