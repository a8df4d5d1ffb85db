// At most one task per key: a caller for the same context joins the running task, a caller for
// another context waits for it to settle and then starts its own.

export class KeyedTaskRunner {
  constructor() {
    this.flights = new Map();
  }

  run(key, context, task) {
    const running = this.flights.get(key);
    if (!running) return this.#start(key, context, task);
    if (running.context === context) return running.promise;
    return running.promise.then(
      () => this.run(key, context, task),
      () => this.run(key, context, task),
    );
  }

  #start(key, context, task) {
    const flight = { context, promise: null };
    flight.promise = Promise.resolve().then(task);
    const settle = () => {
      if (this.flights.get(key) === flight) this.flights.delete(key);
    };
    flight.promise.then(settle, settle);
    this.flights.set(key, flight);
    return flight.promise;
  }
}

export const taskRunner = new KeyedTaskRunner();
