// Headers (set-cookie values kept apart), Blob and File.
function check(cond, what) {
  if (!cond) throw new Error("check failed: " + what);
}
function pairs(iterable) {
  return JSON.stringify(Array.from(iterable));
}

(async () => {
  // Pairs from an array: a repeated name keeps the last value; append joins.
  const h = new Headers([["a", "1"], ["a", "2"]]);
  check(h.get("a") === "2", "array init keeps the last value");
  h.append("A", "3");
  check(h.get("a") === "2, 3", "append joins with ', '");
  check(h.get("missing") === null, "absent is null");
  check(JSON.stringify(h.getAll("a")) === '["2","3"]', "getAll");

  // Names lower-cased, first-insertion order, no sorting.
  const order = new Headers({ "X-B": "1", "Content-Type": "text/plain", "x-a": 2 });
  order.set("x-b", "again");
  check(pairs(order.keys()) === '["x-b","content-type","x-a"]', "keys order " + pairs(order.keys()));
  const seen = [];
  order.forEach((value, name, self) => {
    check(self === order, "forEach passes the headers");
    seen.push(name + "=" + value);
  });
  check(seen.join("&") === "x-b=again&content-type=text/plain&x-a=2", "forEach " + seen.join("&"));
  order.delete("CONTENT-TYPE");
  check(!order.has("content-type") && order.has("X-A"), "has/delete ignore case");

  // Two set-cookie values survive every path a response head is built from.
  const cookies = new Headers();
  cookies.append("Set-Cookie", "a=1; Path=/");
  cookies.append("set-cookie", "b=2; HttpOnly");
  cookies.set("content-type", "text/html");
  check(cookies.get("set-cookie") === "a=1; Path=/", "get gives the first cookie");
  check(pairs(cookies.getSetCookie()) === '["a=1; Path=/","b=2; HttpOnly"]', "getSetCookie gives both");
  const each = [];
  cookies.forEach((value, name) => each.push([name, value]));
  check(JSON.stringify(each) === '[["set-cookie","a=1; Path=/"],["set-cookie","b=2; HttpOnly"],["content-type","text/html"]]',
    "forEach yields each cookie " + JSON.stringify(each));
  check(pairs(cookies) === JSON.stringify(each), "iteration equals forEach");
  check(pairs(cookies.values()) === '["a=1; Path=/, b=2; HttpOnly","text/html"]', "values joins");
  const copy = new Headers(cookies);
  check(pairs(copy.getSetCookie()) === '["a=1; Path=/","b=2; HttpOnly"]', "a copy keeps both cookies");
  copy.append("set-cookie", "c=3");
  check(cookies.getSetCookie().length === 2, "the copy does not share value lists");
  const fromPairs = new Headers([["set-cookie", "a=1"], ["set-cookie", "b=2"]]);
  check(pairs(fromPairs.getSetCookie()) === '["a=1","b=2"]', "cookie pairs of an array are all kept");
  const response = new Response("x", { headers: cookies });
  check(response.headers.getSetCookie().length === 2, "a response keeps both cookies");

  // Blob parts.
  const text = new Blob(["h\u00e9llo"]);
  check(text.size === 6, "two-byte letter counted as 2 bytes, size " + text.size);
  const buffer = new Uint8Array([1, 2, 3, 4]).buffer;
  const fromBuffer = new Blob([buffer]);
  check(fromBuffer.size === 4, "an ArrayBuffer part stores its bytes, size " + fromBuffer.size);
  check(pairs(await fromBuffer.bytes()) === "[1,2,3,4]", "ArrayBuffer bytes");
  const int16 = new Int16Array([0x0102]);
  const fromView = new Blob([int16, new DataView(new Uint8Array([9, 8, 7]).buffer, 1, 2)]);
  check(pairs(await fromView.bytes()) === JSON.stringify(Array.from(new Uint8Array(int16.buffer)).concat([8, 7])),
    "ArrayBufferView parts store their bytes");
  const mixed = new Blob(["ab", null, undefined, new Uint8Array([0x63]), text, 7], { type: "Text/Plain" });
  check(mixed.type === "text/plain", "type lower-cased");
  check((await mixed.text()) === "abch\u00e9llo7", "mixed parts " + (await mixed.text()));
  check(mixed.size === 2 + 1 + 6 + 1, "mixed size");
  const ab = await mixed.arrayBuffer();
  check(ab instanceof ArrayBuffer && ab.byteLength === mixed.size, "arrayBuffer size");

  // slice: no counting from the end, clamped, copied.
  const five = new Blob(["ab", "cde"]);
  check((await five.slice(-2).text()) === "abcde", "slice from -2 is the whole blob");
  check((await five.slice(1, 4).text()) === "bcd", "slice across parts");
  check((await five.slice(3, 100, "X/Y").text()) === "de" && five.slice(3, 100, "X/Y").type === "x/y", "slice type");
  check(five.slice(4, 2).size === 0, "empty slice");

  // stream(): every chunk, then the end.
  const reader = mixed.stream().getReader();
  let streamed = "";
  const dec = new TextDecoder();
  for (;;) {
    const step = await reader.read();
    if (step.done) break;
    streamed += dec.decode(step.value);
  }
  check(streamed === "abch\u00e9llo7", "stream " + streamed);

  // File.
  const before = Date.now();
  const file = new File(["x"], "a.txt", { type: "text/plain", lastModified: 0 });
  check(file instanceof Blob && file.name === "a.txt" && file.size === 1, "file fields");
  check(file.lastModified >= before, "lastModified 0 takes the current time");
  check(new File([], "n", { lastModified: 42 }).lastModified === 42, "lastModified kept");
  console.log("headers_blob_test: passed");
})();
