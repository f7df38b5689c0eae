// URL and URLSearchParams.
// URL hands every parse to op_url_parse and keeps the record's components; relative URLs resolve
// against globalThis.location. URLSearchParams is plain JavaScript over a Map of value arrays.
(function () {
  "use strict";
  const opUrlParse = globalThis.Brisendal.core.ops.op_url_parse;

  // An ASCII letter, then letters, digits, "+", "." or "-", then ":".
  const SCHEME_PREFIX = /^[A-Za-z][A-Za-z0-9+.\-]*:/;

  function __parseUrl(url, base) {
    return opUrlParse(url, base);
  }

  class URL {
    constructor(url, base) {
      if (!base && typeof url === "string" && !SCHEME_PREFIX.test(url)) {
        const location = globalThis.location;
        if (location && location.href) base = location.href;
      }
      const record = __parseUrl(String(url), base ? String(base) : null);
      this._applyInternal(record);
      this._searchParams = null;
    }

    _applyInternal(record) {
      this._href = record.href;
      this._protocol = record.protocol;
      this._hostname = record.hostname;
      this._port = record.port;
      this._pathname = record.pathname;
      this._search = record.search || "";
      this._hash = record.hash || "";
      this._host = record.host;
      this._origin = record.origin;
    }

    _reparse() {
      this._applyInternal(__parseUrl(this._href, null));
      this._searchParams = null;
    }

    get href() {
      return this._href;
    }
    get protocol() {
      return this._protocol;
    }
    get hostname() {
      return this._hostname;
    }
    get port() {
      return this._port;
    }
    get host() {
      return this._host;
    }
    get origin() {
      return this._origin;
    }

    get pathname() {
      return this._pathname;
    }
    set pathname(value) {
      let path = value ? String(value) : "";
      if (!path.startsWith("/")) path = "/" + path;
      this._href = this._origin + path + this._search + this._hash;
      this._reparse();
    }

    get search() {
      return this._search || "";
    }
    // Edits the href text only: no re-parse, so a cached searchParams stays as it is.
    set search(value) {
      const text = value ? String(value) : "";
      const query = text === "" ? "" : text.startsWith("?") ? text : "?" + text;
      const href = this._href;
      const hashAt = href.indexOf("#");
      let head = hashAt >= 0 ? href.slice(0, hashAt) : href;
      const rest = hashAt >= 0 ? href.slice(hashAt) : "";
      const queryAt = head.indexOf("?");
      if (queryAt >= 0) head = head.slice(0, queryAt);
      this._href = head + query + rest;
      this._search = query;
    }

    get hash() {
      return this._hash;
    }
    set hash(value) {
      const text = value ? String(value) : "";
      const fragment = text === "" ? "" : text.startsWith("#") ? text : "#" + text;
      const hashAt = this._href.indexOf("#");
      this._href = (hashAt >= 0 ? this._href.slice(0, hashAt) : this._href) + fragment;
      this._reparse();
    }

    // The same object until a pathname or hash change re-parses the URL; its set, append and
    // delete write the parameters back into search.
    get searchParams() {
      if (this._searchParams === null) {
        const params = new URLSearchParams(this.search || "");
        const url = this;
        for (const name of ["set", "append", "delete"]) {
          const original = params[name];
          params[name] = function () {
            original.apply(this, arguments);
            url.search = this.toString();
          };
        }
        this._searchParams = params;
      }
      return this._searchParams;
    }

    toString() {
      return this.href;
    }
  }

  function decodeParam(text) {
    return decodeURIComponent(text.replace(/\+/g, " "));
  }

  function encodeParam(text) {
    return encodeURIComponent(text).replace(/%20/g, "+");
  }

  class URLSearchParams {
    constructor(init = "") {
      this._m = new Map();
      if (typeof init === "string") {
        const text = init.startsWith("?") ? init.slice(1) : init;
        if (text) {
          for (const piece of text.split("&")) {
            if (!piece) continue;
            const eq = piece.indexOf("=");
            const name = eq >= 0 ? piece.slice(0, eq) : piece;
            const value = eq >= 0 ? piece.slice(eq + 1) : "";
            this.append(decodeParam(name), decodeParam(value));
          }
        }
      } else if (init instanceof URLSearchParams) {
        init.forEach((value, name) => this.append(name, value));
      } else if (init && (typeof init === "object" || typeof init === "function")) {
        for (const key of Object.keys(init)) this.append(key, String(init[key]));
      }
    }

    append(name, value) {
      const key = String(name);
      const text = String(value);
      const values = this._m.get(key);
      if (values) values.push(text);
      else this._m.set(key, [text]);
    }

    set(name, value) {
      this._m.set(String(name), [String(value)]);
    }

    get(name) {
      const values = this._m.get(String(name));
      return values && values.length > 0 ? values[0] : null;
    }

    getAll(name) {
      const values = this._m.get(String(name));
      return values ? values.slice() : [];
    }

    has(name) {
      return this._m.has(String(name));
    }

    delete(name) {
      this._m.delete(String(name));
    }

    forEach(callback) {
      for (const [name, values] of this._m) {
        for (const value of values) callback(value, name, this);
      }
    }

    entries() {
      const pairs = [];
      this.forEach((value, name) => pairs.push([name, value]));
      return pairs[Symbol.iterator]();
    }

    [Symbol.iterator]() {
      return this.entries();
    }

    keys() {
      return Array.from(this._m.keys())[Symbol.iterator]();
    }

    values() {
      const all = [];
      this.forEach((value) => all.push(value));
      return all[Symbol.iterator]();
    }

    toString() {
      const parts = [];
      this.forEach((value, name) => parts.push(encodeParam(name) + "=" + encodeParam(value)));
      return parts.join("&");
    }
  }

  globalThis.URL = URL;
  globalThis.URLSearchParams = URLSearchParams;
})();
