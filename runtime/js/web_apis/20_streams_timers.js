// ReadableStream, WritableStream, TransformStream, setTimeout and clearTimeout.
// The streams are small in-memory queues without real backpressure; timers wait on the
// isolate's scheduler through op_timer_start and count as pending work of the event loop.
(function () {
  "use strict";
  const ops = globalThis.Brisendal.core.ops;
  const opTimerStart = ops.op_timer_start;
  const opTimerCancel = ops.op_timer_cancel;

  // Calls fn and returns a promise of its result; a synchronous throw becomes a rejection.
  function promiseCall(fn) {
    try {
      return Promise.resolve(fn());
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // Runs fn on a later microtask, never inside the caller.
  function laterMicrotask(fn) {
    Promise.resolve().then(fn);
  }

  class ReadableStream {
    constructor(underlyingSource, strategy) {
      const source = underlyingSource == null ? {} : underlyingSource;
      this._queue = [];
      this._closed = false;
      this._errored = null;
      this._reader = null;
      // Reads waiting for a chunk, oldest first; each gets the next chunk, the end or the error.
      this._waiting = [];
      const stream = this;
      this._controller = {
        enqueue(chunk) {
          if (stream._closed) return;
          if (stream._waiting.length > 0) {
            stream._waiting.shift().resolve({ value: chunk, done: false });
          } else {
            stream._queue.push(chunk);
          }
        },
        close() {
          if (stream._closed) return;
          stream._closed = true;
          // Waiting reads exist only while the queue is empty.
          const waiting = stream._waiting;
          stream._waiting = [];
          for (const w of waiting) w.resolve({ done: true });
        },
        error(e) {
          stream._errored = e || new Error("ReadableStream error");
          stream._closed = true;
          const waiting = stream._waiting;
          stream._waiting = [];
          for (const w of waiting) w.reject(stream._errored);
        },
        get desiredSize() {
          return stream._closed ? 0 : 1;
        },
      };
      if (typeof source.pull === "function") this._pull = source.pull;
      if (typeof source.cancel === "function") this._cancel = source.cancel;
      if (typeof source.start === "function") {
        const controller = this._controller;
        laterMicrotask(() =>
          promiseCall(() => source.start(controller)).catch((e) => controller.error(e)),
        );
      }
    }

    get locked() {
      return this._reader !== null;
    }

    cancel(reason) {
      if (this._cancel) return promiseCall(() => this._cancel(reason));
      this._controller.close();
      return Promise.resolve();
    }

    getReader() {
      if (this._reader !== null) throw new TypeError("Stream already locked");
      const stream = this;
      const reader = {
        read() {
          return stream._read();
        },
        releaseLock() {
          if (stream._reader === reader) stream._reader = null;
        },
        cancel(reason) {
          return stream.cancel(reason);
        },
        get closed() {
          return Promise.resolve(stream._closed);
        },
      };
      this._reader = reader;
      return reader;
    }

    // The next chunk of the queue, the end, or a promise that waits for either.
    _take() {
      if (this._errored !== null) return Promise.reject(this._errored);
      if (this._queue.length > 0) return { value: this._queue.shift(), done: false };
      if (this._closed) return { done: true };
      return null;
    }

    async _read() {
      let ready = this._take();
      if (ready !== null) return ready;
      if (this._pull) {
        try {
          await this._pull(this._controller);
        } catch (e) {
          this._controller.error(e);
          throw e;
        }
        ready = this._take();
        if (ready !== null) return ready;
      }
      return new Promise((resolve, reject) => {
        this._waiting.push({ resolve, reject });
      });
    }

    pipeTo(destination, options) {
      const reader = this.getReader();
      let writer;
      try {
        writer = destination.getWriter();
      } catch (e) {
        reader.releaseLock();
        throw e;
      }
      return (async () => {
        try {
          for (;;) {
            let step;
            try {
              step = await reader.read();
              if (!step.done) await writer.write(step.value);
            } catch (e) {
              try {
                await writer.abort(e);
              } catch (_) {
                // The pipe reports the read or write failure, not the abort's own.
              }
              throw e;
            }
            if (step.done) {
              await writer.close();
              return undefined;
            }
          }
        } finally {
          reader.releaseLock();
          writer.releaseLock();
        }
      })();
    }

    pipeThrough(transform) {
      // The pipe's outcome reaches the transform's readable (an abort errors it); its own
      // promise is deliberately not observed.
      this.pipeTo(transform.writable).catch(() => {});
      return transform.readable;
    }

    tee() {
      const reader = this.getReader();
      const first = new ReadableStream();
      const second = new ReadableStream();
      const a = first._controller;
      const b = second._controller;
      (async () => {
        try {
          for (;;) {
            const step = await reader.read();
            if (step.done) {
              a.close();
              b.close();
              return;
            }
            a.enqueue(step.value);
            b.enqueue(step.value);
          }
        } catch (e) {
          a.error(e);
          b.error(e);
        } finally {
          reader.releaseLock();
        }
      })();
      return [first, second];
    }
  }

  class WritableStream {
    constructor(underlyingSink, strategy) {
      const sink = underlyingSink == null ? {} : underlyingSink;
      this._closed = false;
      this._errored = null;
      this._writer = null;
      this._sink = sink;
      const stream = this;
      this._controller = {
        error(e) {
          stream._errored = e || new Error("WritableStream error");
          stream._closed = true;
        },
      };
      if (typeof sink.start === "function") {
        const controller = this._controller;
        laterMicrotask(() =>
          promiseCall(() => sink.start(controller)).catch((e) => controller.error(e)),
        );
      }
    }

    get locked() {
      return this._writer !== null;
    }

    close() {
      const sink = this._sink;
      if (typeof sink.close === "function") return promiseCall(() => sink.close());
      this._closed = true;
      return Promise.resolve();
    }

    abort(reason) {
      const sink = this._sink;
      if (typeof sink.abort === "function") return promiseCall(() => sink.abort(reason));
      this._closed = true;
      return Promise.resolve();
    }

    getWriter() {
      if (this._writer !== null) throw new TypeError("Stream already locked");
      const stream = this;
      const writer = {
        async write(chunk) {
          if (stream._errored !== null) throw stream._errored;
          if (stream._closed) throw new TypeError("Stream is closed");
          const sink = stream._sink;
          if (typeof sink.write === "function") await sink.write(chunk, stream._controller);
        },
        async close() {
          await stream.close();
        },
        async abort(reason) {
          await stream.abort(reason);
        },
        releaseLock() {
          if (stream._writer === writer) stream._writer = null;
        },
        get closed() {
          return Promise.resolve(stream._closed);
        },
        get ready() {
          return Promise.resolve();
        },
        get desiredSize() {
          return stream._closed ? 0 : 1;
        },
      };
      this._writer = writer;
      return writer;
    }
  }

  class TransformStream {
    constructor(transformer, writableStrategy, readableStrategy) {
      const t = transformer == null ? {} : transformer;
      const readable = new ReadableStream(undefined, readableStrategy);
      const target = readable._controller;
      const controllerFor = () => ({
        enqueue(v) {
          target.enqueue(v);
        },
        error(e) {
          target.error(e);
        },
        terminate() {
          target.close();
        },
      });
      const sink = {
        async write(chunk) {
          if (typeof t.transform === "function") await t.transform(chunk, controllerFor());
          else target.enqueue(chunk);
        },
        close() {
          if (typeof t.flush === "function") {
            promiseCall(() => t.flush(controllerFor())).catch((e) => target.error(e));
          }
          target.close();
        },
        abort(reason) {
          target.error(reason);
        },
      };
      this.readable = readable;
      this.writable = new WritableStream(sink, writableStrategy);
    }
  }

  globalThis.ReadableStream = ReadableStream;
  globalThis.WritableStream = WritableStream;
  globalThis.TransformStream = TransformStream;

  // Timers: ids from 1, private to this script; a timer is pending from setTimeout until its
  // callback runs or clearTimeout removes it.
  let lastTimerId = 0;
  const pendingTimers = new Map();
  const MAX_DELAY_MS = 2147483647;

  function delayMs(delay) {
    let ms;
    try {
      ms = Number(delay);
    } catch (_) {
      return 0;
    }
    if (!(ms > 0)) return 0;
    return ms > MAX_DELAY_MS ? MAX_DELAY_MS : Math.floor(ms);
  }

  globalThis.setTimeout = function setTimeout(callback, delay) {
    const id = ++lastTimerId;
    pendingTimers.set(id, callback);
    opTimerStart(id, delayMs(delay)).then(() => {
      if (!pendingTimers.has(id)) return;
      try {
        callback();
      } finally {
        pendingTimers.delete(id);
      }
    });
    return id;
  };

  globalThis.clearTimeout = function clearTimeout(id) {
    if (pendingTimers.delete(id)) opTimerCancel(id);
  };
})();
