// ReadableStream, WritableStream and TransformStream.
function check(cond, what) {
  if (!cond) throw new Error("check failed: " + what);
}
async function rejects(promise, cls, message) {
  try {
    await promise;
  } catch (e) {
    check(e instanceof cls, "expected " + cls.name + ", got " + e);
    if (message !== undefined) check(e.message === message, "message '" + e.message + "'");
    return e;
  }
  throw new Error("expected a rejection with " + message);
}
async function readAll(stream) {
  const reader = stream.getReader();
  const values = [];
  for (;;) {
    const step = await reader.read();
    if (step.done) break;
    values.push(step.value);
  }
  reader.releaseLock();
  return values;
}

const tests = {
  async "a read issued before start enqueues waits, then yields the chunk and the end"() {
    let startRan = false;
    const stream = new ReadableStream({
      start(c) {
        startRan = true;
        c.enqueue("x");
        c.close();
      },
    });
    check(!startRan, "start never runs inside the constructor");
    const reader = stream.getReader();
    const first = await reader.read();
    check(first.value === "x" && first.done === false, "first read");
    const end = await reader.read();
    check(end.done === true && !("value" in end), "end result has no value");
  },

  async "enqueue after close is ignored; queued chunks stay readable"() {
    let ctl;
    const stream = new ReadableStream({ start(c) { ctl = c; } });
    await null;
    ctl.enqueue(1);
    ctl.close();
    ctl.enqueue(2);
    check(ctl.desiredSize === 0, "desiredSize 0 when closed");
    const values = await readAll(stream);
    check(values.length === 1 && values[0] === 1, "only the chunk before close");
  },

  async "error() without a reason rejects reads with 'ReadableStream error', also over queued chunks"() {
    let ctl;
    const stream = new ReadableStream({ start(c) { ctl = c; } });
    await null;
    ctl.enqueue(1);
    ctl.error();
    await rejects(stream.getReader().read(), Error, "ReadableStream error");
  },

  async "a failing start errors the stream"() {
    const stream = new ReadableStream({ start() { return Promise.reject(new RangeError("bad start")); } });
    await rejects(stream.getReader().read(), RangeError, "bad start");
  },

  async "two pending reads both settle, in order"() {
    let ctl;
    const stream = new ReadableStream({ start(c) { ctl = c; } });
    const reader = stream.getReader();
    const a = reader.read();
    const b = reader.read();
    const c = reader.read();
    await null;
    ctl.enqueue("one");
    ctl.enqueue("two");
    ctl.close();
    const results = await Promise.all([a, b, c]);
    check(results[0].value === "one" && results[1].value === "two", "chunks in order");
    check(results[2].done === true, "third read sees the end");
  },

  async "pending reads reject together when the stream errors"() {
    let ctl;
    const stream = new ReadableStream({ start(c) { ctl = c; } });
    const reader = stream.getReader();
    const a = reader.read();
    const b = reader.read();
    await null;
    const boom = new Error("boom");
    ctl.error(boom);
    check((await rejects(a, Error)) === boom && (await rejects(b, Error)) === boom, "same error");
  },

  async "pull is called when a read finds the queue empty, and its failure rejects the read"() {
    let n = 0;
    const stream = new ReadableStream({
      pull(c) {
        n++;
        if (n <= 3) c.enqueue(n);
        else c.close();
      },
    });
    const values = await readAll(stream);
    check(values.join(",") === "1,2,3", "pulled values " + values);
    const failing = new ReadableStream({ pull() { throw new TypeError("pull failed"); } });
    const reader = failing.getReader();
    await rejects(reader.read(), TypeError, "pull failed");
    await rejects(reader.read(), TypeError, "pull failed");
  },

  async "a second getReader throws until releaseLock"() {
    const stream = new ReadableStream();
    const reader = stream.getReader();
    check(stream.locked, "locked");
    let error;
    try {
      stream.getReader();
    } catch (e) {
      error = e;
    }
    check(error instanceof TypeError && error.message === "Stream already locked", "locked error");
    reader.releaseLock();
    check(!stream.locked, "unlocked");
    stream.getReader();
  },

  async "cancel without a source cancel closes the stream; with one it calls it"() {
    const plain = new ReadableStream();
    await plain.cancel("why");
    check((await plain.getReader().read()).done, "closed by cancel");
    let reason;
    const withCancel = new ReadableStream({ cancel(r) { reason = r; return "done"; } });
    check((await withCancel.cancel("why")) === "done" && reason === "why", "source cancel called");
  },

  async "tee gives two branches with every chunk, in order, as the same objects"() {
    const chunks = [{ n: 1 }, { n: 2 }, { n: 3 }];
    const stream = new ReadableStream({
      start(c) {
        for (const x of chunks) c.enqueue(x);
        c.close();
      },
    });
    const [a, b] = stream.tee();
    const [va, vb] = await Promise.all([readAll(a), readAll(b)]);
    check(va.length === 3 && vb.length === 3, "all chunks");
    for (let i = 0; i < 3; i++) check(va[i] === chunks[i] && vb[i] === chunks[i], "same objects");
    await null;
    check(!stream.locked, "source released after the pump");
  },

  async "tee passes an error to both branches"() {
    const stream = new ReadableStream({ start(c) { c.error(new Error("src")); } });
    const [a, b] = stream.tee();
    await rejects(a.getReader().read(), Error, "src");
    await rejects(b.getReader().read(), Error, "src");
  },

  async "a WritableStream without sink methods accepts writes until closed"() {
    const ws = new WritableStream();
    const writer = ws.getWriter();
    await writer.write("a");
    await writer.close();
    await rejects(writer.write("b"), TypeError, "Stream is closed");
    check(writer.desiredSize === 0 && (await writer.closed) === true, "closed state");
  },

  async "with a sink close, writes after close still reach the sink"() {
    const seen = [];
    let closed = 0;
    const ws = new WritableStream({ write(c) { seen.push(c); }, close() { closed++; } });
    const writer = ws.getWriter();
    await writer.write(1);
    await writer.close();
    await writer.write(2);
    check(seen.join(",") === "1,2" && closed === 1, "sink saw " + seen);
  },

  async "a sink write failure rejects that write only; controller.error errors the stream"() {
    let ctl;
    const ws = new WritableStream({
      start(c) { ctl = c; },
      write(c) { if (c === "bad") throw new Error("bad chunk"); },
    });
    const writer = ws.getWriter();
    await rejects(writer.write("bad"), Error, "bad chunk");
    await writer.write("good");
    ctl.error();
    await rejects(writer.write("x"), Error, "WritableStream error");
  },

  async "pipeTo delivers three chunks in order, closes the sink and unlocks both"() {
    const seen = [];
    let closed = false;
    const source = new ReadableStream({
      start(c) {
        c.enqueue("a");
        c.enqueue("b");
        c.enqueue("c");
        c.close();
      },
    });
    const dest = new WritableStream({ write(c) { seen.push(c); }, close() { closed = true; } });
    await source.pipeTo(dest);
    check(seen.join("") === "abc" && closed, "delivered " + seen);
    check(!source.locked && !dest.locked, "both unlocked");
  },

  async "pipeTo aborts the destination when a write fails and rejects with the error"() {
    let aborted;
    const source = new ReadableStream({ start(c) { c.enqueue(1); c.close(); } });
    const dest = new WritableStream({
      write() { throw new Error("write failed"); },
      abort(r) { aborted = r; },
    });
    const e = await rejects(source.pipeTo(dest), Error, "write failed");
    check(aborted === e, "abort got the error");
    check(!source.locked && !dest.locked, "both unlocked");
  },

  async "a TransformStream without a transformer passes chunks written in the constructing turn"() {
    const ts = new TransformStream();
    const writer = ts.writable.getWriter();
    writer.write("x");
    writer.write("y");
    writer.close();
    const values = await readAll(ts.readable);
    check(values.join("") === "xy", "passed " + values);
  },

  async "a transform that enqueues each chunk twice yields every chunk twice"() {
    const ts = new TransformStream({
      transform(chunk, c) {
        c.enqueue(chunk);
        c.enqueue(chunk);
      },
      flush(c) {
        c.enqueue("end");
      },
    });
    const source = new ReadableStream({ start(c) { c.enqueue(1); c.enqueue(2); c.close(); } });
    const values = await readAll(source.pipeThrough(ts));
    check(values.join(",") === "1,1,2,2,end", "got " + values);
  },

  async "no async iteration and no from()"() {
    check(ReadableStream.prototype[Symbol.asyncIterator] === undefined, "no async iterator");
    check(ReadableStream.from === undefined, "no from");
  },
};

(async () => {
  for (const [name, fn] of Object.entries(tests)) {
    try {
      await fn();
    } catch (e) {
      throw new Error(name + ": " + (e && e.message));
    }
  }
  console.log("streams_test: passed");
})();
