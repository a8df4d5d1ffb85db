// Identical reads share one native call, and no read answers with state from before a change the
// page sent: a flight that started before the latest invalidation is repeated.

export const READ_TIMEOUT_TEXT = "状态读取超时，已保留当前显示，请稍后刷新。";
export const READ_DEADLINE_MS = 15_000;

export class ReadCache {
  constructor(deadlineMs = READ_DEADLINE_MS) {
    this.deadlineMs = deadlineMs;
    this.revision = 0;
    this.flights = new Map();
  }

  invalidate() {
    this.revision += 1;
  }

  async read(key, loader) {
    const deadline = Date.now() + this.deadlineMs;
    for (;;) {
      const flight = this.#flight(key, loader);
      if (Date.now() >= deadline) throw new Error(READ_TIMEOUT_TEXT);
      let outcome;
      try {
        outcome = { value: await raceDeadline(flight.promise, deadline - Date.now()) };
      } catch (error) {
        if (error === TIMED_OUT) throw new Error(READ_TIMEOUT_TEXT);
        outcome = { error };
      }
      const current = flight.revision === this.revision;
      if ("value" in outcome) {
        if (current) return structuredClone(outcome.value);
      } else if (current || Date.now() >= deadline) {
        throw outcome.error;
      }
    }
  }

  #flight(key, loader) {
    const existing = this.flights.get(key);
    if (existing) return existing;
    const flight = { revision: this.revision, promise: null };
    flight.promise = Promise.resolve().then(loader);
    const settle = () => {
      if (this.flights.get(key) === flight) this.flights.delete(key);
    };
    flight.promise.then(settle, settle);
    this.flights.set(key, flight);
    return flight;
  }
}

const TIMED_OUT = Symbol("timed out");

function raceDeadline(promise, remainingMs) {
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(TIMED_OUT), Math.max(0, remainingMs));
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

export const readCache = new ReadCache();
