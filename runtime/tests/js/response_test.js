// Response: construction, statics, body readers (each body read once) and clone.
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
function throws(fn, cls, message) {
  try {
    fn();
  } catch (e) {
    check(e instanceof cls, "expected " + cls.name + ", got " + e);
    if (message !== undefined) check(e.message === message, "message '" + e.message + "'");
    return;
  }
  throw new Error("expected a throw: " + message);
}
function streamOf(...chunks) {
  return new ReadableStream({
    start(c) {
      for (const x of chunks) c.enqueue(x);
      c.close();
    },
  });
}

(async () => {
  const plain = new Response();
  check(plain.status === 200 && plain.ok && plain.statusText === "" && plain.type === "default", "defaults");
  check(plain.url === "" && plain.redirected === false && plain.bodyUsed === false, "more defaults");
  check(plain.body instanceof ReadableStream, "a null body still has a stream");
  check((await plain.text()) === "", "null body reads as empty text");
  check(new Response(null, { status: 204 }).ok, "204 is ok");
  check(!new Response(null, { status: 404, statusText: "Not Found" }).ok, "404 is not ok");
  check(new Response(null, { status: "201" }).status === 201, "a numeric string status is taken as a number");

  // Statuses a response cannot carry never leave the constructor.
  for (const bad of [0, 100, 199, 600, 70000, -1, 200.5, NaN, "abc"]) {
    throws(() => new Response(null, { status: bad }), RangeError);
  }
  const error = Response.error();
  check(error.status === 0 && !error.ok && error.type === "error" && error.statusText === "", "Response.error()");

  // redirect status table.
  for (const status of [301, 302, 303, 307, 308]) {
    const r = Response.redirect("/next?a=1", status);
    check(r.status === status && r.headers.get("location") === "/next?a=1", "redirect " + status);
  }
  check(Response.redirect("/x").status === 302, "redirect defaults to 302");
  for (const status of [200, 300, 304, 306, 309, "301"]) {
    throws(() => Response.redirect("/x", status), RangeError, "Invalid redirect status");
  }

  // Response.json keeps a given content type in any letter case.
  const j = Response.json({ a: 1 }, { status: 201, headers: { "Content-TYPE": "application/vnd.x+json" } });
  check(j.status === 201 && j.headers.get("content-type") === "application/vnd.x+json", "json keeps content type");
  check(Response.json([1]).headers.get("content-type") === "application/json", "json default type");
  check((await Response.json({ a: [1, "b"] }).json()).a[1] === "b", "json round trip");

  // Body kinds.
  const big = new Uint8Array([1, 2, 3, 4, 5]);
  const view = big.subarray(1, 3);
  check((await new Response(view).arrayBuffer()).byteLength === 2, "arrayBuffer of a view holds only the view");
  check((await new Response(big).bytes()) === big, "bytes of a Uint8Array source is that array");
  check((await new Response(big.buffer).bytes()).length === 5, "ArrayBuffer body");
  check((await new Response(new Int16Array([1, 2])).bytes()).length === 4, "ArrayBufferView body keeps its bytes");
  check((await new Response("h\u00e9").bytes()).length === 3, "string body as UTF-8");
  check((await new Response(new Blob(["ab", "c"])).text()) === "abc", "Blob body");
  check((await new Response(42).text()) === "42", "other values by their string form");
  const enc = new TextEncoder();
  const streamed = new Response(streamOf(enc.encode("a"), "b", null, enc.encode("c")));
  check((await streamed.text()) === "abc", "stream body: chunks joined, strings as UTF-8, null skipped");
  const blob = await new Response("xyz", { headers: { "content-type": "Text/Plain" } }).blob();
  check(blob.type === "text/plain" && blob.size === 3, "blob takes the content type");

  // Each body is read once.
  const once = new Response("once");
  check((await once.text()) === "once" && once.bodyUsed, "first read");
  await rejects(once.text(), TypeError, "Body already consumed");
  throws(() => once.clone(), TypeError, "Body already consumed");
  check(once.body instanceof ReadableStream, "body stays readable after consumption");
  const badJson = new Response("{");
  await rejects(badJson.json(), SyntaxError);
  await rejects(badJson.text(), TypeError, "Body already consumed");
  check((await new Response("").json()) === null, "json of the empty text is null");

  // clone: same fields, copied headers, and both sides read a stream body in full.
  const original = new Response(streamOf(enc.encode("s1"), enc.encode("s2")), {
    status: 203, statusText: "Copied", headers: { "x-a": "1" },
  });
  const clone = original.clone();
  clone.headers.set("x-a", "2");
  check(clone.status === 203 && clone.statusText === "Copied" && original.headers.get("x-a") === "1", "clone fields");
  check((await clone.text()) === "s1s2" && (await original.text()) === "s1s2", "both sides read the stream");
  check(Response.error().clone().status === 0, "clone of Response.error()");

  // formData of a response: url-encoded and multipart; other types give an empty form.
  const urlencoded = new Response("a=1&b=x+y", { headers: { "content-type": "application/x-www-form-urlencoded" } });
  const form = await urlencoded.formData();
  check(form.get("a") === "1" && form.get("b") === "x y", "url-encoded form");
  const fd = new FormData();
  fd.append("f", "v");
  const mp = fd._toMultipart();
  const parsed = await new Response(mp.body, { headers: { "content-type": "multipart/form-data; boundary=" + mp.boundary } }).formData();
  check(parsed.get("f") === "v", "multipart response form");
  check(!(await new Response("a=1").formData()).has("a"), "no content type: empty form");
  console.log("response_test: passed");
})();
