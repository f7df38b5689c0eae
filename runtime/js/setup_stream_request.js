// Streaming request driver. Compiled once per worker; its value is a function called per request
// with the request JSON text and the response-body stream id (never pasted into source text).
// Leaves the head as JSON text in globalThis.__lastResponse and writes the body to the stream.
(function () {
  const ops = globalThis.Brisendal.core.ops;
  const write = ops.op_stream_write;
  const close = ops.op_stream_close;
  const abort = ops.op_stream_abort;
  const reportError = ops.op_report_error;
  const encoder = new TextEncoder();
  const bytesOf = (v) => (v instanceof Uint8Array ? v : encoder.encode(String(v)));
  const closeQuietly = (id) => {
    try {
      close(id);
    } catch (_) {}
  };
  // Statuses outside 100-599 cannot go out on the wire: they become 500.
  const statusOf = (s) => (Number.isInteger(s) && s >= 100 && s <= 599 ? s : 500);
  const head = (status, headers) => {
    globalThis.__lastResponse = JSON.stringify({ status, headers, body: null });
  };
  const isLoopback = (h) => h === "localhost" || h === "127.0.0.1";

  // What the client of a failed request gets: the reason stays in the log.
  const FAILURE_BODY = encoder.encode("Internal Server Error\n");
  const MAX_MESSAGE = 1000;
  const MAX_STACK = 8 * 300 + 64;

  // Any value as text; a value whose conversion throws (or loops until the time limit) is
  // described without running its code where that is possible.
  function textOf(v) {
    try {
      return String(v);
    } catch (_) {
      try {
        return Object.prototype.toString.call(v);
      } catch (_) {
        return "[unprintable value]";
      }
    }
  }

  // The message and the beginning of the stack of a thrown value, each bounded: a message of
  // megabytes is cut before it travels on, and the stack's frames are taken from just after the
  // message (which the stack text repeats).
  function describe(e) {
    let message;
    let stack = "";
    if (e !== null && (typeof e === "object" || typeof e === "function")) {
      let m;
      try {
        m = e.message;
      } catch (_) {}
      message = typeof m === "string" ? m : m === undefined || m === null ? textOf(e) : textOf(m);
      try {
        const s = e.stack;
        if (typeof s === "string") {
          const at = s.indexOf("\n    at ");
          if (at >= 0) stack = s.slice(at + 1, at + 1 + MAX_STACK);
        }
      } catch (_) {}
    } else {
      message = textOf(e);
    }
    if (message.length > MAX_MESSAGE) message = message.slice(0, MAX_MESSAGE) + "\u2026";
    return { message, stack };
  }

  function report(what, e, status) {
    try {
      const d = describe(e);
      reportError(what, d.message, d.stack, status);
    } catch (_) {}
  }

  function setLocation(url) {
    globalThis.location = {
      href: url.href,
      protocol: url.protocol,
      host: url.host,
      hostname: url.hostname,
      port: url.port,
      pathname: url.pathname,
      search: url.search,
      hash: url.hash,
      origin: url.origin,
      toString() {
        return this.href;
      },
    };
  }

  // Every header as a [name, value] pair; each set-cookie value keeps its own line.
  function headerPairs(headers) {
    const out = [];
    headers.forEach((value, name) => {
      if (String(name).toLowerCase() !== "set-cookie") out.push([name, value]);
    });
    if (typeof headers.getSetCookie === "function") {
      for (const c of headers.getSetCookie()) out.push(["set-cookie", c]);
    }
    return out;
  }

  // A source stream that errors ends the body as failed, so the client sees a cut transfer
  // rather than a complete one.
  async function pump(reader, id) {
    let failed = false;
    let reason = "";
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        if (!value) continue;
        // A full channel answers with a promise: wait for room before reading more, so a client
        // that stops reading stops this loop instead of filling the heap.
        let sent = write(id, bytesOf(value));
        if (sent !== true && sent !== false) sent = await sent;
        if (!sent) {
          // The client is gone: stop producing.
          if (typeof reader.cancel === "function") {
            try {
              reader.cancel();
            } catch (_) {}
          }
          break;
        }
      }
    } catch (e) {
      failed = true;
      report("Response body failed", e);
      reason = describe(e).message;
    } finally {
      if (failed) {
        try {
          abort(id, reason);
        } catch (_) {
          closeQuietly(id);
        }
      } else {
        closeQuietly(id);
      }
    }
  }

  function locate(reqData) {
    const headers = reqData.headers || {};
    let url = null;
    try {
      url = new URL(reqData.url);
    } catch (_) {}
    if (url) {
      try {
        const origin = headers.origin !== undefined ? headers.origin : headers.Origin;
        if (origin && origin !== url.origin) {
          const o = new URL(origin);
          if (isLoopback(o.hostname) && isLoopback(url.hostname) && o.port === url.port) {
            const adjusted = new URL(origin + url.pathname + url.search + url.hash);
            console.log("[origin-normalize] Adjusting request URL origin from", url.origin, "to", adjusted.origin);
            url = adjusted;
            reqData.url = adjusted.href;
          } else if (o.hostname !== url.hostname) {
            console.log("[origin-normalize] Origin header host differs from request URL host:", o.hostname, "vs", url.hostname);
          }
        }
      } catch (e) {
        console.log("[origin-normalize] normalization failed:", e && e.message ? e.message : e);
      }
      setLocation(url);
      return;
    }
    console.log("Request URL is not absolute, constructing from parts");
    const env = globalThis.platform && globalThis.platform.env;
    let base;
    if (env && env.ORIGIN) {
      base = env.ORIGIN;
      console.log("Using ORIGIN from environment:", base);
    } else {
      base = (headers["x-forwarded-proto"] || "https") + "://" +
        (headers.host || headers["x-forwarded-host"] || "localhost");
      console.log("Falling back to header-based URL:", base);
    }
    const resolved = new URL(reqData.url, base);
    setLocation(resolved);
  }

  function makeRequest(reqData) {
    try {
      const init = { method: reqData.method, headers: new Headers(reqData.headers || {}) };
      const bodyAllowed = reqData.method !== "GET" && reqData.method !== "HEAD";
      if (reqData.raw_body && bodyAllowed) {
        try {
          init.body = new Uint8Array(reqData.raw_body);
        } catch (e) {
          console.warn("Failed to apply raw_body bytes:", e && e.message ? e.message : e);
        }
      } else if (reqData.body && bodyAllowed) {
        if (typeof reqData.body === "string") {
          init.body = reqData.body;
          if (!init.headers.has("content-type") && init.body.includes("=") && init.body.includes("&")) {
            init.headers.set("content-type", "application/x-www-form-urlencoded");
          }
        } else {
          init.body = JSON.stringify(reqData.body);
          if (!init.headers.has("content-type")) init.headers.set("content-type", "application/json");
        }
      }
      return new Request(reqData.url, init);
    } catch (e) {
      console.error("Failed to create Request object:", e);
      return reqData;
    }
  }

  // rawBody: the body's bytes as an ArrayBuffer (not copied), or undefined.
  return async function (requestJson, streamId, rawBody) {
    try {
      const reqData = JSON.parse(requestJson);
      if (rawBody !== undefined) reqData.raw_body = rawBody;
      if (typeof globalThis.__handleRequest !== "function") throw new Error("handleRequest missing");
      locate(reqData);
      const result = await globalThis.__handleRequest(makeRequest(reqData));
      if (result instanceof Response) {
        const status = statusOf(result.status);
        const headers = headerPairs(result.headers);
        const source = result._bodySource;
        if (source && (source instanceof ReadableStream || typeof source.getReader === "function")) {
          pump(source.getReader(), streamId).catch(() => closeQuietly(streamId));
          head(status, headers);
          return;
        }
        let bytes;
        try {
          bytes = await result.bytes();
        } catch (_) {
          try {
            bytes = new Uint8Array(await result.arrayBuffer());
          } catch (_) {
            bytes = encoder.encode(source == null ? "" : String(source));
          }
        }
        try {
          if (bytes && bytes.length) write(streamId, bytes);
        } finally {
          closeQuietly(streamId);
        }
        head(status, headers);
        return;
      }
      if (result === null || typeof result !== "object") {
        throw new Error("handleRequest returned no response");
      }
      const status = result.status === undefined || typeof result.status !== "number"
        ? 200 : statusOf(result.status);
      const headers = result.headers && typeof result.headers === "object" ? result.headers : {};
      const body = Object.prototype.hasOwnProperty.call(result, "body") ? result.body : null;
      let bytes = null;
      if (body instanceof Uint8Array) bytes = body;
      else if (typeof body === "string") bytes = encoder.encode(body);
      else if (body !== null && body !== undefined) bytes = encoder.encode(JSON.stringify(body));
      try {
        if (bytes && bytes.length) write(streamId, bytes);
      } finally {
        closeQuietly(streamId);
      }
      head(status, headers);
    } catch (e) {
      report("Request handler failed", e, 500);
      try {
        write(streamId, FAILURE_BODY);
      } catch (_) {}
      closeQuietly(streamId);
      globalThis.__lastResponse = JSON.stringify({
        status: 500,
        headers: [["content-type", "text/plain; charset=utf-8"]],
        body: null,
      });
    }
  };
})()
