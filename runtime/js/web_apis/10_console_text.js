// console, TextEncoder, TextDecoder, btoa and atob.
// console and base64 are thin wrappers over the web ops; the text classes are plain JavaScript.
(function () {
  "use strict";
  const ops = globalThis.Brisendal.core.ops;
  const opLog = ops.op_console_log;
  const opError = ops.op_console_error;
  const opWarn = ops.op_console_warn;
  const opInfo = ops.op_console_info;
  const opDebug = ops.op_console_debug;
  const opBtoa = ops.op_btoa;
  const opAtob = ops.op_atob;

  // One argument as console text. `errorForm`: console.error prints errors as name, message
  // and stack instead of their JSON form.
  function formatArg(value, errorForm) {
    if (value === undefined) return "undefined";
    if (value === null) return "null";
    if (errorForm && value instanceof Error) {
      let text = (value.name || "Error") + ": " + value.message;
      const stack = value.stack;
      if (stack) text += "\n" + stack;
      return text;
    }
    if (typeof value === "object") {
      let json;
      try {
        json = JSON.stringify(value);
      } catch (_) {
        return String(value);
      }
      return json === undefined ? "" : json;
    }
    return String(value);
  }

  function formatArgs(args, errorForm) {
    const n = args.length;
    if (n === 1 && typeof args[0] === "string") return args[0];
    let message = "";
    for (let i = 0; i < n; i++) {
      if (i > 0) message += " ";
      message += formatArg(args[i], errorForm);
    }
    return message;
  }

  globalThis.console = {
    log(...args) {
      opLog(formatArgs(args, false));
    },
    error(...args) {
      opError(formatArgs(args, true));
    },
    warn(...args) {
      opWarn(formatArgs(args, false));
    },
    info(...args) {
      opInfo(formatArgs(args, false));
    },
    debug(...args) {
      opDebug(formatArgs(args, false));
    },
  };

  const REPLACEMENT = 0xfffd;

  class TextEncoder {
    // Always UTF-8; options are ignored.
    constructor() {}

    encode(input) {
      const s = String(input);
      const len = s.length;
      // Optimistic: one byte per code unit; grows to the worst case on the first non-ASCII unit.
      let out = new Uint8Array(len);
      let pos = 0;
      let i = 0;
      for (; i < len; i++) {
        const c = s.charCodeAt(i);
        if (c >= 0x80) break;
        out[pos++] = c;
      }
      if (i === len) return out;
      const wide = new Uint8Array(len * 3);
      wide.set(out.subarray(0, pos));
      out = wide;
      for (; i < len; i++) {
        let c = s.charCodeAt(i);
        if (c < 0x80) {
          out[pos++] = c;
        } else if (c < 0x800) {
          out[pos++] = 0xc0 | (c >> 6);
          out[pos++] = 0x80 | (c & 0x3f);
        } else if (c < 0xd800 || c >= 0xe000) {
          out[pos++] = 0xe0 | (c >> 12);
          out[pos++] = 0x80 | ((c >> 6) & 0x3f);
          out[pos++] = 0x80 | (c & 0x3f);
        } else {
          const d = i + 1 < len ? s.charCodeAt(i + 1) : 0;
          if (c <= 0xdbff && d >= 0xdc00 && d <= 0xdfff) {
            const cp = 0x10000 + (((c & 0x3ff) << 10) | (d & 0x3ff));
            out[pos++] = 0xf0 | (cp >> 18);
            out[pos++] = 0x80 | ((cp >> 12) & 0x3f);
            out[pos++] = 0x80 | ((cp >> 6) & 0x3f);
            out[pos++] = 0x80 | (cp & 0x3f);
            i++;
          } else {
            out[pos++] = 0xef;
            out[pos++] = 0xbf;
            out[pos++] = 0xbd;
          }
        }
      }
      return out.slice(0, pos);
    }
  }

  // UTF-16 code units to a string, in slices small enough for fromCharCode.apply.
  function unitsToString(units, n) {
    const SLICE = 8192;
    if (n <= SLICE) return String.fromCharCode.apply(null, units.subarray(0, n));
    let s = "";
    for (let i = 0; i < n; i += SLICE) {
      s += String.fromCharCode.apply(null, units.subarray(i, Math.min(i + SLICE, n)));
    }
    return s;
  }

  class TextDecoder {
    // Always UTF-8, never fatal, the byte-order mark is kept; options are ignored.
    constructor() {}

    // UTF-8 decoding with the Encoding Standard's replacement rule: every maximal malformed
    // subsequence gives one U+FFFD.
    decode(input) {
      if (!input) return "";
      const bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
      const len = bytes.length;
      // Each byte yields at most one code unit (four bytes yield two).
      const units = new Uint16Array(len);
      let n = 0;
      let cp = 0;
      let needed = 0;
      let seen = 0;
      let lower = 0x80;
      let upper = 0xbf;
      for (let i = 0; i < len; i++) {
        const b = bytes[i];
        if (needed === 0) {
          if (b < 0x80) {
            units[n++] = b;
          } else if (b >= 0xc2 && b <= 0xdf) {
            needed = 1;
            cp = b & 0x1f;
          } else if (b >= 0xe0 && b <= 0xef) {
            if (b === 0xe0) lower = 0xa0;
            else if (b === 0xed) upper = 0x9f;
            needed = 2;
            cp = b & 0x0f;
          } else if (b >= 0xf0 && b <= 0xf4) {
            if (b === 0xf0) lower = 0x90;
            else if (b === 0xf4) upper = 0x8f;
            needed = 3;
            cp = b & 0x07;
          } else {
            units[n++] = REPLACEMENT;
          }
          continue;
        }
        if (b < lower || b > upper) {
          // The sequence so far is malformed; the byte starts afresh.
          cp = 0;
          needed = 0;
          seen = 0;
          lower = 0x80;
          upper = 0xbf;
          units[n++] = REPLACEMENT;
          i--;
          continue;
        }
        lower = 0x80;
        upper = 0xbf;
        cp = (cp << 6) | (b & 0x3f);
        if (++seen !== needed) continue;
        if (cp >= 0x10000) {
          units[n++] = ((cp - 0x10000) >> 10) + 0xd800;
          units[n++] = ((cp - 0x10000) & 0x3ff) + 0xdc00;
        } else {
          units[n++] = cp;
        }
        cp = 0;
        needed = 0;
        seen = 0;
      }
      if (needed !== 0) units[n++] = REPLACEMENT;
      return unitsToString(units, n);
    }
  }

  globalThis.TextEncoder = TextEncoder;
  globalThis.TextDecoder = TextDecoder;

  globalThis.btoa = function btoa(input) {
    return opBtoa(String(input));
  };
  globalThis.atob = function atob(input) {
    return opAtob(String(input));
  };
})();
