// The page's only way to the native side: `invoke` a named command, `listen` to a named event.
// Two transports carry the same messages (README.md in this folder): the window's script message
// handler, and in a browser the WebSocket of `brimvale-headless --serve-page`.

const SCRIPT_HANDLER = "brimvale";
const TOKEN_PARAMETER = "bridge-token";
const DELIVER_HOOK = "__brimvaleDeliver";

const listeners = new Map(); // listener id -> { event, handler }

function deliver(message) {
  for (const { event, handler } of listeners.values()) {
    if (event === message.event) handler({ payload: message.payload });
  }
}

// In the window: each message is answered through the handler's reply; events arrive as calls of the
// delivery hook, which the native side evaluates in the page.
function windowTransport(handler) {
  globalThis[DELIVER_HOOK] = deliver;
  return {
    async send(message) {
      return JSON.parse(await handler.postMessage(JSON.stringify({ id: 0, ...message })));
    },
  };
}

function socketTransport(token) {
  const url = new URL("/bridge", location.href);
  url.protocol = "ws:";
  url.search = new URLSearchParams({ token }).toString();
  const socket = new WebSocket(url);
  const waiting = new Map(); // message id -> resolve
  let nextId = 1;
  let closed = null;
  const opened = new Promise((resolve, reject) => {
    socket.addEventListener("open", resolve, { once: true });
    socket.addEventListener("close", () => reject(new Error("bridge closed")), { once: true });
  });
  socket.addEventListener("message", (message) => {
    const data = JSON.parse(message.data);
    if ("event" in data) return deliver(data);
    const resolve = waiting.get(data.id);
    waiting.delete(data.id);
    resolve?.(data);
  });
  socket.addEventListener("close", () => {
    closed = new Error("bridge closed");
    for (const resolve of waiting.values()) resolve({ err: closed.message });
    waiting.clear();
  });
  return {
    async send(message) {
      await opened;
      if (closed) throw closed;
      const id = nextId++;
      return new Promise((resolve) => {
        waiting.set(id, resolve);
        socket.send(JSON.stringify({ id, ...message }));
      });
    },
  };
}

function chooseTransport() {
  const handler = globalThis.webkit?.messageHandlers?.[SCRIPT_HANDLER];
  if (handler) return windowTransport(handler);
  const token = new URLSearchParams(location.search).get(TOKEN_PARAMETER);
  if (token) return socketTransport(token);
  throw new Error("no bridge to the native side");
}

let transport = null;
const current = () => (transport ??= chooseTransport());

// A promise of the command's result; it rejects with the error value the command answered.
export async function invoke(name, args = {}) {
  const reply = await current().send({ command: name, args });
  if ("err" in reply) throw reply.err;
  return reply.ok;
}

let nextListener = 1;

// A promise of the function that stops `handler` hearing `event`; the handler receives { payload }.
export async function listen(event, handler) {
  const id = nextListener++;
  listeners.set(id, { event, handler });
  try {
    await invoke("plugin:event|listen", { event, eventId: id });
  } catch (error) {
    listeners.delete(id);
    throw error;
  }
  return async () => {
    if (!listeners.delete(id)) return;
    await invoke("plugin:event|unlisten", { event, eventId: id });
  };
}
