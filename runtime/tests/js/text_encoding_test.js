// TextEncoder / TextDecoder: UTF-8 with surrogate handling and the Encoding Standard's
// replacement of malformed input.
function check(cond, what) {
  if (!cond) throw new Error("check failed: " + what);
}
function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join(" ");
}
function units(s) {
  return Array.from({ length: s.length }, (_, i) => s.charCodeAt(i).toString(16)).join(" ");
}

const encoder = new TextEncoder();
const encodeCases = [
  ["\u20ac", "e2 82 ac"],
  ["\ud83d\ude00", "f0 9f 98 80"],
  ["\ud800a", "ef bf bd 61"],
  ["a\udc00", "61 ef bf bd"],
  ["\udbff", "ef bf bd"],
  ["\u00e9\u07ff\u0800\uffff", "c3 a9 df bf e0 a0 80 ef bf bf"],
  ["", ""],
];
for (const [input, expected] of encodeCases) {
  const out = encoder.encode(input);
  check(out instanceof Uint8Array, "encode returns a Uint8Array");
  check(hex(out) === expected, "encode " + units(input) + " gave " + hex(out));
}
check(hex(encoder.encode()) === hex(encoder.encode("undefined")), "encode() encodes 'undefined'");
check(hex(encoder.encode(12)) === "31 32", "encode converts with String");
// A long ASCII prefix followed by non-ASCII text keeps every byte.
const long = "x".repeat(10000) + "\u20ac";
const longOut = encoder.encode(long);
check(longOut.length === 10003 && longOut[9999] === 0x78 && longOut[10000] === 0xe2, "long mixed input");

const decoder = new TextDecoder();
const R = "\ufffd";
const decodeCases = [
  [[0xe2, 0x82, 0xac], "\u20ac"],
  [[0xf0, 0x9f, 0x98, 0x80], "\ud83d\ude00"],
  [[0x80, 0x41], R + "A"],
  [[0xc0, 0x80], R + R],
  [[0xc1, 0xbf], R + R],
  [[0xe0, 0x80, 0x80], R + R + R],
  [[0xed, 0xa0, 0x80], R + R + R],
  [[0xf4, 0x90, 0x80, 0x80], R + R + R + R],
  [[0xf5, 0x41], R + "A"],
  [[0xff], R],
  [[0xe2, 0x82], R],
  [[0xe2, 0x82, 0x41], R + "A"],
  [[0xf0, 0x9f, 0x98], R],
  [[0xef, 0xbb, 0xbf, 0x41], "\ufeffA"],
  [[0x61, 0xf0, 0x9f, 0x41, 0x62], "a" + R + "Ab"],
];
for (const [bytes, expected] of decodeCases) {
  const out = decoder.decode(new Uint8Array(bytes));
  check(out === expected, "decode " + hex(bytes) + " gave " + units(out));
}
check(decoder.decode() === "", "decode() is empty");
check(decoder.decode(null) === "", "decode(null) is empty");
check(decoder.decode(new Uint8Array([0x68, 0x69]).buffer) === "hi", "decode of an ArrayBuffer");
check(decoder.decode([0x68, 0x169]) === "hi", "decode of an array takes values modulo 256");
check(decoder.decode(3) === "\0\0\0", "decode of a number gives zero bytes");
const view = new Uint8Array([0x78, 0x68, 0x69, 0x78]).subarray(1, 3);
check(decoder.decode(view) === "hi", "decode reads only the view");
// Round trip of every kind of code point, also past the decoder's slice size.
let all = "";
for (let cp = 0; cp < 0x11000; cp += 7) {
  if (cp >= 0xd800 && cp <= 0xdfff) continue;
  all += String.fromCodePoint(cp);
}
check(decoder.decode(encoder.encode(all)) === all, "round trip");
check(typeof TextEncoder.prototype.encodeInto === "undefined", "no encodeInto");
console.log("text_encoding_test: passed");
