// A bridge that records every call and answers from scripted handlers, or holds the call open
// until the test settles it.

export class FakeBridge {
  constructor(handlers = {}) {
    this.handlers = handlers;
    this.calls = [];
    this.listeners = new Map();
    this.held = [];
  }

  invoke(name, args) {
    this.calls.push({ name, args });
    const handler = this.handlers[name];
    if (handler === "hold") {
      return new Promise((resolve, reject) => this.held.push({ name, args, resolve, reject }));
    }
    if (typeof handler === "function") {
      try {
        return Promise.resolve(handler(args, this.calls.filter((c) => c.name === name).length));
      } catch (error) {
        return Promise.reject(error);
      }
    }
    if (handler !== undefined) return Promise.resolve(structuredClone(handler));
    return Promise.reject(`Command ${name} not found`);
  }

  listen(name, handler) {
    if (!this.listeners.has(name)) this.listeners.set(name, []);
    this.listeners.get(name).push(handler);
    return Promise.resolve(() => {});
  }

  emit(name, payload) {
    for (const handler of this.listeners.get(name) ?? []) handler({ payload });
  }

  callsOf(name) {
    return this.calls.filter((c) => c.name === name);
  }
}
