// fetch: builds a Request, sends it through the async op_fetch with the body as base64, and
// resolves to a Response over the decoded bytes. Diagnostic lines show scheme, host and path
// only: never query strings, credential header values or bodies.
(function () {
  "use strict";
  const opFetch = globalThis.Brisendal.core.ops.op_fetch;

  const CREDENTIAL_HEADERS = ["authorization", "cookie", "set-cookie", "proxy-authorization"];
  // Bytes per String.fromCharCode call when building the one-character-per-byte string.
  const CHAR_CHUNK = 8192;

  function debugSwitch() {
    const platform = globalThis.platform;
    const env = platform && platform.env;
    return !!((env && env.BRISENDAL_DEBUG_FETCH) || globalThis.BRISENDAL_DEBUG_FETCH);
  }

  // Scheme, host and path of a URL; user info, query and fragment left out.
  function redactUrl(url) {
    let rest = String(url);
    let out = "";
    const schemeEnd = rest.indexOf("://");
    if (schemeEnd >= 0) {
      out = rest.slice(0, schemeEnd + 3);
      rest = rest.slice(schemeEnd + 3);
      let end = rest.search(/[\/?#]/);
      if (end < 0) end = rest.length;
      let authority = rest.slice(0, end);
      const at = authority.lastIndexOf("@");
      if (at >= 0) authority = authority.slice(at + 1);
      out += authority;
      rest = rest.slice(end);
    }
    const cut = rest.search(/[?#]/);
    return out + (cut < 0 ? rest : rest.slice(0, cut));
  }

  function redactHeaders(headers) {
    const shown = {};
    for (const name of Object.keys(headers || {})) {
      shown[name] = CREDENTIAL_HEADERS.includes(name.toLowerCase()) ? "[redacted]" : headers[name];
    }
    return shown;
  }

  function headersObject(headers) {
    const out = {};
    if (headers && typeof headers.forEach === "function") {
      headers.forEach(function (value, name) {
        out[name] = value;
      });
    }
    return out;
  }

  function concatBytes(chunks) {
    let total = 0;
    for (const c of chunks) total += c.length;
    const out = new Uint8Array(total);
    let at = 0;
    for (const c of chunks) {
      out.set(c, at);
      at += c.length;
    }
    return out;
  }

  function utf8(text) {
    return new TextEncoder().encode(String(text));
  }

  // Bytes of a byte-like value (ArrayBuffer or any view), else null.
  function viewBytes(value) {
    if (value instanceof Uint8Array) return value;
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }

  async function streamBytes(stream) {
    const reader = stream.getReader();
    const chunks = [];
    try {
      for (;;) {
        const step = await reader.read();
        if (step.done) break;
        const chunk = step.value;
        if (chunk === undefined || chunk === null) continue;
        const bytes = typeof chunk === "string" ? utf8(chunk) : viewBytes(chunk);
        if (bytes === null) throw new TypeError("fetch: request body stream chunks must be bytes or strings");
        chunks.push(bytes);
      }
    } finally {
      if (typeof reader.releaseLock === "function") reader.releaseLock();
    }
    return concatBytes(chunks);
  }

  function formUrlEncoded(form) {
    const params = new URLSearchParams();
    form.forEach(function (value, name) {
      params.append(name, String(value));
    });
    return utf8(params.toString());
  }

  // The request body as bytes (null: no body). Every kind is sent; nothing is dropped.
  async function bodyBytes(request, options) {
    const source = request._bodySource;
    if (source === null || source === undefined) return null;
    if (typeof source === "string") return utf8(source);
    const bytes = viewBytes(source);
    if (bytes !== null) return bytes;
    if (typeof Blob !== "undefined" && source instanceof Blob) {
      return new Uint8Array(await source.arrayBuffer());
    }
    if (typeof FormData !== "undefined" && source instanceof FormData) {
      // The request's own written form when it has one, so the bytes sent are those it reads.
      const written = request._formBody;
      if (written && written.boundary === null) return written.body;
      const type = request.headers.get("content-type") || "";
      if (!written && type.includes("application/x-www-form-urlencoded")) return formUrlEncoded(source);
      const multipart = written || source._toMultipart();
      const contentType = "multipart/form-data; boundary=" + multipart.boundary;
      request.headers.set("content-type", contentType);
      options.headers["content-type"] = contentType;
      return multipart.body;
    }
    if (typeof URLSearchParams !== "undefined" && source instanceof URLSearchParams) {
      if (!request.headers.get("content-type")) {
        const contentType = "application/x-www-form-urlencoded;charset=UTF-8";
        request.headers.set("content-type", contentType);
        options.headers["content-type"] = contentType;
      }
      return utf8(source.toString());
    }
    if (typeof ReadableStream !== "undefined" && source instanceof ReadableStream) {
      return streamBytes(source);
    }
    if (typeof source === "object" || typeof source === "function" || typeof source === "symbol") {
      throw new TypeError("fetch: unsupported request body type " +
        (source && source.constructor && source.constructor.name || typeof source));
    }
    return utf8(source);  // numbers, booleans, bigints: their string form
  }

  function bytesToBase64(bytes) {
    let binary = "";
    for (let i = 0; i < bytes.length; i += CHAR_CHUNK) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + CHAR_CHUNK));
    }
    return btoa(binary);
  }

  function base64ToBytes(text) {
    const binary = atob(text);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
  }

  async function fetch(input, init) {
    const debug = debugSwitch();
    if (init && init.__enableDebug && !debug) globalThis.BRISENDAL_DEBUG_FETCH = true;
    if (debug) {
      console.log("[fetch] called inputType=", typeof input, "initMethod=", init && init.method);
    }

    let request;
    if (input instanceof Request) {
      request = input;
    } else {
      try {
        request = new Request(input, init || {});
      } catch (e) {
        console.error("[fetch] Request construction failed:", e && e.message, "stack:", e && e.stack);
        throw e;
      }
    }

    const url = request.url;
    if (debug) {
      console.log("[fetch] resolved url=", redactUrl(url), "method=", request.method, "headers=",
        redactHeaders(headersObject(request.headers)));
      if (typeof input === "string" && !/^https?:\/\//i.test(input)) {
        const location = globalThis.location;
        console.log("[fetch] input was relative ->", redactUrl(input), "baseHref=",
          location && location.href !== undefined ? redactUrl(location.href) : undefined);
      }
    }
    if (!url || !(url.startsWith("http://") || url.startsWith("https://"))) {
      const location = globalThis.location;
      console.error("[fetch] ERROR non-absolute url=", redactUrl(url), "input=",
        typeof input === "string" ? redactUrl(input) : input);
      console.error("[fetch] location=", location && location.href !== undefined
        ? redactUrl(location.href) : location);
      console.error("[fetch] stack=", new Error("fetch stack").stack);
      throw new Error("fetch requires absolute URL, got: " + url);
    }

    const options = {
      method: request.method,
      headers: {},
      timeoutMs: init ? init.timeout : undefined,
    };
    const seenCookie = {};
    request.headers.forEach(function (value, name) {
      const lower = String(name).toLowerCase();
      if (lower === "set-cookie") {
        if (seenCookie.done) return;
        seenCookie.done = true;
      }
      options.headers[lower] = value;
    });

    try {
      const bytes = await bodyBytes(request, options);
      if (bytes !== null) options.body = bytesToBase64(bytes);
    } catch (e) {
      console.error("[fetch] body processing error:", e && e.message, "stack:", e && e.stack);
      throw e;
    }

    if (debug) {
      const shown = Object.assign({}, options, { headers: redactHeaders(options.headers) });
      if ("body" in shown) shown.body = "[" + options.body.length + " base64 characters]";
      console.log("[fetch] dispatch ->", redactUrl(url), "options=", shown);
    }

    let result;
    try {
      result = await opFetch(url, options);
    } catch (e) {
      console.error("[fetch] op_fetch error:", e && e.message, "stack:", e && e.stack);
      throw e;
    }

    if (debug) {
      console.log("[fetch] response status=", result.status, "headers=", redactHeaders(result.headers));
    }

    let body;
    try {
      body = base64ToBytes(result.body || "");
    } catch (e) {
      console.error("[fetch] Error decoding response body:", e && e.message);
      console.error("[fetch] result.body type:", typeof result.body, "length:",
        result.body && result.body.length);
      throw e;
    }

    const response = new Response(body, { status: result.status, statusText: result.statusText });
    // Every header line in order, so several "set-cookie" lines all reach the caller.
    const lines = Array.isArray(result.headerList) ? result.headerList
      : Object.keys(result.headers || {}).map(function (name) { return [name, result.headers[name]]; });
    // A header the remote sent that is no valid field (a name that is not a token) is left
    // out rather than failing the fetch.
    for (const [name, value] of lines) {
      try {
        response.headers.append(name, value);
      } catch (_) {}
    }
    return response;
  }

  globalThis.fetch = fetch;
})();
