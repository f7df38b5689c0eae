// HTTP message objects: Headers, Blob, File, Response, FormData and Request, with body readers
// (every body is read once) and multipart/form-data writing; multipart bodies are read by the
// native parser (op_multipart_parse). JavaScript over TextEncoder/TextDecoder, ReadableStream,
// URL and URLSearchParams.
(function () {
  "use strict";
  const ops = globalThis.Brisendal.core.ops;
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  const EMPTY = new Uint8Array(0);
  const SET_COOKIE = "set-cookie";

  function utf8(text) {
    return encoder.encode(text);
  }

  // ---------------------------------------------------------------------------------------
  // Headers: names lower-cased, values kept as strings in insertion order, several values per
  // name. "set-cookie" values are never joined: iteration yields each one as its own pair and
  // getSetCookie() returns them all, so several cookies reach the response head.
  // A header name is a token; a value, once its leading and trailing spaces, tabs, CRs and LFs
  // are removed, holds no NUL, CR or LF. Anything else is the caller's mistake, reported where
  // it is made rather than by a header missing later.
  const TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
  const EDGE_WHITESPACE = /^[\t\n\r ]+|[\t\n\r ]+$/g;
  const FORBIDDEN_IN_VALUE = /[\0\r\n]/;

  function headerValue(name, value) {
    const n = String(name);
    if (!TOKEN.test(n)) throw new TypeError("Invalid header name: " + JSON.stringify(n.slice(0, 100)));
    const text = String(value).replace(EDGE_WHITESPACE, "");
    if (FORBIDDEN_IN_VALUE.test(text)) {
      throw new TypeError("Invalid header value for " + n + ": it contains NUL, CR or LF");
    }
    return text;
  }

  class Headers {
    constructor(init) {
      this._map = new Map();
      if (!init) return;
      if (init instanceof Headers) {
        for (const [name, record] of init._map) this._map.set(name, { values: record.values.slice() });
      } else if (Array.isArray(init)) {
        for (const pair of init) {
          if (this._norm(pair[0]) === SET_COOKIE) this.append(pair[0], pair[1]);
          else this.set(pair[0], pair[1]);
        }
      } else if (typeof init === "object") {
        for (const name of Object.keys(init)) this.set(name, init[name]);
      }
    }

    _norm(name) {
      return String(name).toLowerCase();
    }

    append(name, value) {
      const text = headerValue(name, value);
      const key = this._norm(name);
      const record = this._map.get(key);
      if (record) record.values.push(text);
      else this._map.set(key, { values: [text] });
    }

    set(name, value) {
      const text = headerValue(name, value);
      this._map.set(this._norm(name), { values: [text] });
    }

    get(name) {
      const key = this._norm(name);
      const record = this._map.get(key);
      if (!record) return null;
      return key === SET_COOKIE ? record.values[0] : record.values.join(", ");
    }

    getAll(name) {
      const record = this._map.get(this._norm(name));
      return record ? record.values.slice() : [];
    }

    getSetCookie() {
      const record = this._map.get(SET_COOKIE);
      return record ? record.values.slice() : [];
    }

    has(name) {
      return this._map.has(this._norm(name));
    }

    delete(name) {
      this._map.delete(this._norm(name));
    }

    forEach(callback, thisArg) {
      for (const [name, record] of this._map) {
        const values = record.values;
        if (name === SET_COOKIE) {
          for (let i = 0; i < values.length; i++) callback.call(thisArg, values[i], name, this);
        } else {
          callback.call(thisArg, values.length === 1 ? values[0] : values.join(", "), name, this);
        }
      }
    }

    *entries() {
      for (const [name, record] of this._map) {
        if (name === SET_COOKIE) {
          for (const value of record.values) yield [name, value];
        } else {
          yield [name, record.values.join(", ")];
        }
      }
    }

    *keys() {
      for (const name of this._map.keys()) yield name;
    }

    *values() {
      for (const record of this._map.values()) yield record.values.join(", ");
    }

    [Symbol.iterator]() {
      return this.entries();
    }
  }

  // ---------------------------------------------------------------------------------------
  // Bytes of a body chunk or blob part: byte arrays and buffers as their bytes, strings as
  // UTF-8, anything else as the UTF-8 of its string form.
  function bytesOf(value) {
    if (value instanceof Uint8Array) return value;
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    if (typeof value === "string") return utf8(value);
    return utf8(String(value));
  }

  function concatBytes(chunks, total) {
    if (total === undefined) {
      total = 0;
      for (const c of chunks) total += c.byteLength;
    }
    if (chunks.length === 1 && chunks[0].byteLength === total) return chunks[0];
    const out = new Uint8Array(total);
    let offset = 0;
    for (const c of chunks) {
      out.set(c, offset);
      offset += c.byteLength;
    }
    return out;
  }

  class Blob {
    constructor(parts, options) {
      const list = parts === undefined || parts === null ? [] : parts;
      const opts = options == null ? {} : options;
      this.type = opts.type == null ? "" : String(opts.type).toLowerCase();
      const chunks = [];
      let size = 0;
      for (const part of list) {
        if (part === null || part === undefined) continue;
        if (part instanceof Blob) {
          for (const c of part._chunks) chunks.push(c);
          size += part.size;
          continue;
        }
        const bytes = bytesOf(part);
        chunks.push(bytes);
        size += bytes.byteLength;
      }
      this.size = size;
      this._chunks = chunks;
    }

    _bytes() {
      // Always a fresh array: callers may hand it out.
      const out = new Uint8Array(this.size);
      let offset = 0;
      for (const c of this._chunks) {
        out.set(c, offset);
        offset += c.byteLength;
      }
      return out;
    }

    async arrayBuffer() {
      return this._bytes().buffer;
    }

    async bytes() {
      return this._bytes();
    }

    async text() {
      return decoder.decode(this._bytes());
    }

    stream() {
      const chunks = this._chunks.slice();
      return new ReadableStream({
        start(controller) {
          for (const c of chunks) controller.enqueue(c);
          controller.close();
        },
      });
    }

    slice(start, end, type) {
      const size = this.size;
      let from = start === undefined ? 0 : Math.trunc(Number(start));
      let to = end === undefined ? size : Math.trunc(Number(end));
      if (!(from > 0)) from = 0;
      if (!(to > 0)) to = 0;
      if (to > size) to = size;
      const parts = [];
      let offset = 0;
      for (const c of this._chunks) {
        const cStart = offset;
        const cEnd = offset + c.byteLength;
        offset = cEnd;
        if (cEnd <= from || cStart >= to) continue;
        parts.push(c.slice(Math.max(from, cStart) - cStart, Math.min(to, cEnd) - cStart));
      }
      return new Blob(parts, { type: type === undefined ? "" : type });
    }
  }

  class File extends Blob {
    constructor(parts, name, options) {
      super(parts, options);
      this.name = String(name);
      this.lastModified = (options && options.lastModified) || Date.now();
    }
  }

  // ---------------------------------------------------------------------------------------
  // Body handling shared by Response and Request.

  function singleChunkStream(bytes) {
    return new ReadableStream({
      start(controller) {
        if (bytes) controller.enqueue(bytes);
        controller.close();
      },
    });
  }

  function isStream(value) {
    return value instanceof ReadableStream || (value !== null && typeof value === "object" && typeof value.getReader === "function");
  }

  // A FormData body is written once, when its message is made, so every read sees the same bytes:
  // multipart with one boundary, named in the content type unless the caller set one; url-encoded
  // when the caller's content type says so. Returns { body, boundary } (boundary null when
  // url-encoded).
  function formBodyOf(form, headers) {
    const type = headers.get("content-type");
    if (type !== null && type.toLowerCase().includes("application/x-www-form-urlencoded")) {
      const params = new URLSearchParams();
      for (const [name, value] of form) params.append(name, String(value));
      return { body: utf8(params.toString()), boundary: null };
    }
    const multipart = form._toMultipart();
    if (type === null) headers.set("content-type", "multipart/form-data; boundary=" + multipart.boundary);
    return multipart;
  }

  // The body stream of a message; `forRequest`: a missing body gives null.
  function bodyStreamOf(message, forRequest) {
    const source = message._bodySource;
    if (isStream(source)) return source;
    if (source === null || source === undefined) return forRequest ? null : singleChunkStream(null);
    if (source instanceof Blob) return source.stream();
    if (source instanceof FormData) return singleChunkStream(message._formBody.body);
    return singleChunkStream(bytesOf(source));
  }

  // Reads the whole body once. `label` names the reader in the console line of a stream read
  // error (Response only).
  async function consumeBody(message, label) {
    if (message._bodyUsed) throw new TypeError("Body already consumed");
    message._bodyUsed = true;
    const source = message._bodySource;
    if (source instanceof Uint8Array) return source;
    if (source instanceof ArrayBuffer || ArrayBuffer.isView(source) || typeof source === "string") {
      return bytesOf(source);
    }
    if (source instanceof FormData) return message._formBody.body;
    const stream = message.body;
    if (stream === null || stream === undefined) return EMPTY;
    const reader = stream.getReader();
    const chunks = [];
    let total = 0;
    try {
      for (;;) {
        const step = await reader.read();
        if (step.done) break;
        const value = step.value;
        if (value === undefined || value === null) continue;
        const bytes = bytesOf(value);
        chunks.push(bytes);
        total += bytes.byteLength;
      }
    } catch (e) {
      if (label) console.error("[" + label + "._consumeBody] Error reading stream:", e);
      throw e;
    } finally {
      reader.releaseLock();
    }
    if (chunks.length === 0) return EMPTY;
    return chunks.length === 1 ? chunks[0] : concatBytes(chunks, total);
  }

  function exactBuffer(bytes) {
    if (bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength) return bytes.buffer;
    return bytes.slice().buffer;
  }

  // A clone shares the body source; a stream source is split so both sides read every chunk.
  function splitStreamSource(message) {
    const source = message._bodySource;
    if (!isStream(source) || !(source instanceof ReadableStream)) return source;
    const [mine, theirs] = source.tee();
    message._bodySource = mine;
    message._bodyStream = null;
    return theirs;
  }

  function contentTypeOf(message) {
    return message.headers.get("content-type") || "";
  }

  // ---------------------------------------------------------------------------------------
  // Parameters of a header value ("form-data; name=\"a\"; filename=\"x;y=z.png\""): pieces
  // split at ";" outside quoted strings; a value may be a quoted string with backslash escapes.
  // Keys lower-cased; a piece without "=" stores undefined; empty keys are ignored.
  function parseParams(text) {
    const params = new Map();
    const n = text.length;
    let i = 0;
    while (i < n) {
      while (i < n && (text[i] === ";" || text[i] === " " || text[i] === "\t")) i++;
      let keyStart = i;
      while (i < n && text[i] !== "=" && text[i] !== ";") i++;
      const key = text.slice(keyStart, i).trim().toLowerCase();
      let value;
      if (i < n && text[i] === "=") {
        i++;
        while (i < n && (text[i] === " " || text[i] === "\t")) i++;
        if (text[i] === '"') {
          i++;
          value = "";
          while (i < n && text[i] !== '"') {
            if (text[i] === "\\" && i + 1 < n) i++;
            value += text[i++];
          }
          i++;
          while (i < n && text[i] !== ";") i++;
        } else {
          const valueStart = i;
          while (i < n && text[i] !== ";") i++;
          value = text.slice(valueStart, i).trim();
        }
      }
      if (key !== "" && !params.has(key)) params.set(key, value);
    }
    return params;
  }

  const opMultipartParse = ops.op_multipart_parse;

  function multipartBoundary(contentType) {
    const semi = contentType.indexOf(";");
    if (semi < 0) return null;
    const boundary = parseParams(contentType.slice(semi + 1)).get("boundary");
    if (!boundary) return null;
    let b = boundary.trim();
    if (b.length >= 2 && b[0] === "'" && b[b.length - 1] === "'") b = b.slice(1, -1);
    return b || null;
  }

  // The native parser gives every part that came whole ([name, filename, type, bytes]); nameless
  // parts are skipped, a part with a non-empty file name is a File, any other a text field.
  function parseMultipart(body, boundary) {
    const form = new FormData();
    for (const [name, filename, type, content] of opMultipartParse(body, boundary)) {
      if (!name) continue;
      if (filename) {
        const fileType = type === null ? "" : type.trim();
        form.append(name, new File([content], filename, { type: fileType || "application/octet-stream" }));
      } else {
        form.append(name, decoder.decode(content));
      }
    }
    return form;
  }

  function parseURLEncoded(text) {
    const form = new FormData();
    for (const [name, value] of new URLSearchParams(text)) form.append(name, value);
    return form;
  }

  // Form data of a body: multipart by its boundary or url-encoded text; `lenient` (requests):
  // also a body that looks url-encoded, after unwrapping a JSON string that holds it.
  async function readFormData(message, label, lenient) {
    const contentType = contentTypeOf(message);
    const lower = contentType.toLowerCase();
    if (lower.includes("multipart/form-data")) {
      const boundary = multipartBoundary(contentType);
      if (!boundary) return new FormData();
      return parseMultipart(await consumeBody(message, label), boundary);
    }
    let text = decoder.decode(await consumeBody(message, label));
    if (lenient && text.length >= 2 && text[0] === '"' && text[text.length - 1] === '"') {
      try {
        const inner = JSON.parse(text);
        if (typeof inner === "string") text = inner;
      } catch (_) {
        // not a JSON string: keep the text
      }
    }
    if (lower.includes("application/x-www-form-urlencoded")) return parseURLEncoded(text);
    if (!lenient) return new FormData();
    if ((text.includes("=") || text.includes("&")) && !/^\s*[{[]/.test(text)) return parseURLEncoded(text);
    return new FormData();
  }

  // ---------------------------------------------------------------------------------------
  const REDIRECT_STATUSES = [301, 302, 303, 307, 308];

  class Response {
    constructor(body, init) {
      const options = init == null ? {} : init;
      let status = 200;
      if (options.status !== undefined && options.status !== null) {
        status = Number(options.status);
        if (!Number.isInteger(status) || status < 200 || status > 599) {
          throw new RangeError("Response status must be an integer from 200 to 599, got " + String(options.status));
        }
      }
      this.status = status;
      this.statusText = options.statusText || "";
      this.headers = new Headers(options.headers || {});
      this.ok = status >= 200 && status < 300;
      this.redirected = options.redirected === undefined ? false : options.redirected;
      this.type = options.type === undefined ? "default" : options.type;
      this.url = options.url === undefined ? "" : options.url;
      this._bodySource = body === undefined ? null : body;
      this._formBody = body instanceof FormData ? formBodyOf(body, this.headers) : null;
      this._bodyStream = null;
      this._bodyUsed = false;
    }

    get body() {
      if (this._bodyStream == null) this._bodyStream = bodyStreamOf(this, false);
      return this._bodyStream;
    }

    get bodyUsed() {
      return this._bodyUsed;
    }

    _consumeBody() {
      return consumeBody(this, "Response");
    }

    async arrayBuffer() {
      return exactBuffer(await this._consumeBody());
    }

    async bytes() {
      return this._consumeBody();
    }

    async blob() {
      const bytes = await this._consumeBody();
      return new Blob([bytes], { type: contentTypeOf(this) });
    }

    async text() {
      try {
        return decoder.decode(await this._consumeBody());
      } catch (e) {
        console.error("[Response.text] Error:", (e && e.message) || e);
        throw e;
      }
    }

    async json() {
      try {
        const text = await this.text();
        return text === "" ? null : JSON.parse(text);
      } catch (e) {
        console.error("[Response.json] Error:", (e && e.message) || e);
        throw e;
      }
    }

    formData() {
      return readFormData(this, "Response", false);
    }

    clone() {
      if (this._bodyUsed) throw new TypeError("Body already consumed");
      const copy = new Response(splitStreamSource(this), { headers: new Headers(this.headers) });
      copy._formBody = this._formBody;
      copy.status = this.status;
      copy.statusText = this.statusText;
      copy.ok = this.ok;
      copy.redirected = this.redirected;
      copy.type = this.type;
      copy.url = this.url;
      return copy;
    }

    static error() {
      const response = new Response(null);
      response.status = 0;
      response.ok = false;
      response.type = "error";
      return response;
    }

    static redirect(url, status) {
      const code = status === undefined ? 302 : status;
      if (!REDIRECT_STATUSES.includes(code)) throw new RangeError("Invalid redirect status");
      return new Response(null, { status: code, headers: { location: url } });
    }

    static json(data, init) {
      const options = init == null ? {} : init;
      const headers = new Headers(options.headers);
      if (!headers.has("content-type")) headers.set("content-type", "application/json");
      return new Response(JSON.stringify(data), Object.assign({}, options, { headers }));
    }
  }

  // ---------------------------------------------------------------------------------------
  // Form field names and file names in a multipart head: '"', CR and LF percent-encoded as
  // HTML's form submission does, so a name cannot end its quoted string or start a header.
  function escapeFormName(name) {
    return String(name).replace(/["\r\n]/g, (c) => (c === '"' ? "%22" : c === "\r" ? "%0D" : "%0A"));
  }

  // A part's content type; one that could break the head (CR, LF, other controls) is replaced.
  function partContentType(type) {
    if (!type || !/^[\x20-\x7e]*$/.test(type)) return "application/octet-stream";
    return type;
  }

  function randomBoundary() {
    return "----brisendal" + ops.op_crypto_random_uuid().replace(/-/g, "");
  }

  class FormData {
    constructor() {
      this._m = new Map();
    }

    append(name, value) {
      const key = String(name);
      const stored = value instanceof Blob ? value : String(value);
      const list = this._m.get(key);
      if (list) list.push(stored);
      else this._m.set(key, [stored]);
    }

    set(name, value) {
      this._m.set(String(name), [value]);
    }

    get(name) {
      const list = this._m.get(String(name));
      return list ? list[0] : null;
    }

    getAll(name) {
      const list = this._m.get(String(name));
      return list ? list.slice() : [];
    }

    has(name) {
      return this._m.has(String(name));
    }

    delete(name) {
      this._m.delete(String(name));
    }

    forEach(callback, thisArg) {
      for (const [name, value] of this.entries()) callback.call(thisArg, value, name, this);
    }

    *entries() {
      for (const [name, list] of this._m) {
        for (const value of list) yield [name, value];
      }
    }

    *keys() {
      for (const [name] of this.entries()) yield name;
    }

    *values() {
      for (const [, value] of this.entries()) yield value;
    }

    [Symbol.iterator]() {
      return this.entries();
    }

    _toMultipart() {
      const boundary = randomBoundary();
      const pieces = [];
      let total = 0;
      const add = (bytes) => {
        pieces.push(bytes);
        total += bytes.byteLength;
      };
      for (const [name, value] of this.entries()) {
        let head = "--" + boundary + "\r\n" + 'Content-Disposition: form-data; name="' + escapeFormName(name) + '"';
        if (value instanceof Blob) {
          const filename = value.name === undefined || value.name === null || value.name === "" ? "blob" : value.name;
          head += '; filename="' + escapeFormName(filename) + '"\r\n';
          head += "Content-Type: " + partContentType(value.type) + "\r\n\r\n";
          add(utf8(head));
          for (const c of value._chunks) add(c);
          add(utf8("\r\n"));
        } else {
          add(utf8(head + "\r\n\r\n" + String(value) + "\r\n"));
        }
      }
      add(utf8("--" + boundary + "--\r\n"));
      return { body: concatBytes(pieces, total), boundary };
    }
  }

  // ---------------------------------------------------------------------------------------
  // Request construction's debug lines (switch BRISENDAL_DEBUG_FETCH on the global or in
  // platform.env). They show URLs without query or fragment and header names only.

  function debugEnabled() {
    try {
      const platform = globalThis.platform;
      const env = platform && platform.env;
      return Boolean((env && env.BRISENDAL_DEBUG_FETCH) || globalThis.BRISENDAL_DEBUG_FETCH);
    } catch (_) {
      return false;
    }
  }

  function debugLine(level, args) {
    try {
      console[level].apply(null, args);
    } catch (_) {
      // a debug line never fails the constructor
    }
  }

  function urlForLog(url) {
    const text = String(url);
    const cut = text.search(/[?#]/);
    return cut < 0 ? text : text.slice(0, cut);
  }

  function requestSummary(value) {
    try {
      const headers = value && value.headers;
      let names = [];
      if (headers instanceof Headers) names = Array.from(headers.keys());
      else if (headers && typeof headers === "object") names = Object.keys(headers).map((n) => n.toLowerCase());
      return JSON.stringify({
        method: value && value.method !== undefined ? String(value.method) : undefined,
        url: value && value.url !== undefined ? urlForLog(value.url) : undefined,
        headers: names,
      });
    } catch (_) {
      return "{}";
    }
  }

  // The base of relative request URLs: the location's href, with "/" after an origin-only href.
  function locationBase() {
    const location = globalThis.location;
    if (!location) return null;
    const href = location.href;
    if (!href) return null;
    const base = String(href);
    return /^[A-Za-z][A-Za-z0-9+.-]*:\/\/[^/?#]*$/.test(base) ? base + "/" : base;
  }

  function resolveRequestUrl(input, debug, fromObject) {
    const base = locationBase();
    try {
      const href = new URL(input).href;
      if (debug) {
        debugLine("log", fromObject
          ? ["[request:ctor] object.url absolute OK ->", urlForLog(href)]
          : ["[request:ctor] absolute OK ->", urlForLog(href)]);
      }
      return href;
    } catch (e) {
      if (debug && !fromObject) {
        debugLine("log", ["[request:ctor] absolute parse failed for", urlForLog(input), "err=", e && e.message, "baseHref=", base && urlForLog(base)]);
      }
      if (!base) {
        if (debug) {
          debugLine("warn", fromObject
            ? ["[request:ctor] object.url no baseHref, keeping as-is:", urlForLog(input)]
            : ["[request:ctor] no baseHref available, leaving relative url as-is:", urlForLog(input)]);
        }
        return input;
      }
      try {
        const href = new URL(input, base).href;
        if (debug) {
          debugLine("log", [fromObject ? "[request:ctor] object.url resolved relative" : "[request:ctor] resolved relative", urlForLog(input), "->", urlForLog(href)]);
        }
        return href;
      } catch (e2) {
        if (debug) {
          debugLine("error", [fromObject ? "[request:ctor] object.url failed to resolve" : "[request:ctor] failed to resolve relative URL", urlForLog(input), "base=", urlForLog(base), "err=", e2 && e2.message]);
        }
        return input;
      }
    }
  }

  const REQUEST_DEFAULTS = [
    ["cache", "default"],
    ["credentials", "same-origin"],
    ["integrity", ""],
    ["keepalive", false],
    ["mode", "cors"],
    ["redirect", "follow"],
    ["referrer", "about:client"],
    ["referrerPolicy", ""],
    ["signal", null],
  ];

  function urlOfObject(input, debug) {
    for (const property of ["url", "href", "uri", "path"]) {
      const value = input[property];
      if (value) {
        if (debug) debugLine("log", ["[request:ctor] found URL in property:", property, "=", urlForLog(value)]);
        return String(value);
      }
    }
    if (typeof input.toString === "function") {
      const text = input.toString();
      if (typeof text === "string" && text !== "" && text !== "[object Object]") {
        if (debug) debugLine("log", ["[request:ctor] using toString() result as URL:", urlForLog(text)]);
        return text;
      }
    }
    return null;
  }

  class Request {
    constructor(input, init) {
      const options = init == null ? {} : init;
      const debug = debugEnabled();
      if (debug) {
        debugLine("log", ["[request:ctor] raw input type=", typeof input, "input=", typeof input === "string" ? urlForLog(input) : "[object]", "init.method=", options.method]);
      }
      this._bodyUsed = false;
      this._bodySource = null;
      this._bodyStream = null;
      this.destination = "";
      for (const [name, fallback] of REQUEST_DEFAULTS) this[name] = options[name] || fallback;

      let method;
      let headers;
      let bodySource = null;
      if (typeof input === "string") {
        this.url = resolveRequestUrl(input, debug, false);
      } else if (input instanceof Request) {
        this.url = input.url;
        method = input.method;
        headers = new Headers(input.headers);
        bodySource = input._bodySource;
        this.destination = input.destination;
        for (const [name] of REQUEST_DEFAULTS) this[name] = input[name];
        if (debug) debugLine("log", ["[request:ctor] cloned existing Request url=", urlForLog(this.url)]);
      } else if (input !== null && typeof input === "object") {
        const found = urlOfObject(input, debug);
        if (found === null) {
          if (input.method || input.headers || input.body) {
            if (debug) debugLine("error", ["[request:ctor] object appears to be init options without URL. Properties:", Object.keys(input)]);
            throw new TypeError("Request must have a URL. If using fetch(url, options), ensure url is provided as the first argument.");
          }
          if (debug) {
            debugLine("error", ["[request:ctor] plain object missing url property. Object properties:", Object.keys(input)]);
            debugLine("error", ["[request:ctor] Full object:", requestSummary(input)]);
          }
          throw new TypeError("Request must have a URL");
        }
        if (debug) debugLine("log", ["[request:ctor] handling plain object with url=", urlForLog(found)]);
        this.url = resolveRequestUrl(found, debug, true);
        method = input.method || "GET";
        headers = new Headers(input.headers);
        bodySource = input.body || null;
        this.destination = input.destination || "";
        for (const [name, fallback] of REQUEST_DEFAULTS) this[name] = input[name] || fallback;
      } else {
        this.url = undefined;
      }

      this.method = String(options.method || method || "GET").toUpperCase();
      this.headers = new Headers(options.headers ? options.headers : headers);
      this._bodySource = options.body !== undefined && options.body !== null ? options.body : bodySource;
      this._formBody = null;
      if (this._bodySource instanceof FormData) {
        // A request made from another keeps that request's written form (and its boundary).
        const inherited = input instanceof Request && input._bodySource === this._bodySource ? input._formBody : null;
        this._formBody = inherited || formBodyOf(this._bodySource, this.headers);
      }

      if (debug) {
        debugLine("log", ["[request:ctor] final url=", this.url === undefined ? undefined : urlForLog(this.url), "method=", this.method, "headers=", Array.from(this.headers.keys()), "hasBody=", Boolean(this._bodySource)]);
        try {
          new URL("/__request_probe");
        } catch (e) {
          debugLine("log", ["[request:ctor] environment relative URL test failed:", e && e.name, e && e.message]);
        }
      }
    }

    get body() {
      if (this._bodyStream == null) this._bodyStream = bodyStreamOf(this, true);
      return this._bodyStream;
    }

    get bodyUsed() {
      return this._bodyUsed;
    }

    _consumeBody() {
      return consumeBody(this, null);
    }

    async arrayBuffer() {
      return exactBuffer(await this._consumeBody());
    }

    async bytes() {
      return this._consumeBody();
    }

    async blob() {
      const bytes = await this._consumeBody();
      return new Blob([bytes], { type: contentTypeOf(this) });
    }

    async text() {
      return decoder.decode(await this._consumeBody());
    }

    async json() {
      const text = await this.text();
      return text === "" ? null : JSON.parse(text);
    }

    formData() {
      return readFormData(this, null, true);
    }

    clone() {
      if (this._bodyUsed) throw new TypeError("Body already consumed");
      const init = { method: this.method, headers: new Headers(this.headers), body: splitStreamSource(this) };
      for (const [name] of REQUEST_DEFAULTS) init[name] = this[name];
      const copy = new Request(this.url, init);
      copy._formBody = this._formBody;
      return copy;
    }
  }

  globalThis.Headers = Headers;
  globalThis.Blob = Blob;
  globalThis.File = File;
  globalThis.Response = Response;
  globalThis.FormData = FormData;
  globalThis.Request = Request;
})();
