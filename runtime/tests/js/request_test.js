// Request: URL resolution, construction errors, copying, bodies and form parsing.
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

(async () => {
  // Without a location a relative URL stays as given.
  delete globalThis.location;
  check(new Request("/api").url === "/api", "relative URL kept without a location");
  check(new Request("https://example.com/a?b=1").url === "https://example.com/a?b=1", "absolute URL");

  // With an origin-only location, a path resolves against it.
  globalThis.location = { href: "http://localhost:5173" };
  check(new Request("/api").url === "http://localhost:5173/api", "origin-only location " + new Request("/api").url);
  check(new Request("api/x").url === "http://localhost:5173/api/x", "path-relative");
  globalThis.location = new URL("https://shop.example/cart/view?x=1");
  check(new Request("item").url === "https://shop.example/cart/item", "relative to the location's path");

  // Objects: url, href, uri, path, then a meaningful toString.
  check(new Request(new URL("https://u.example/p")).url === "https://u.example/p", "URL object");
  check(new Request({ url: "/o" }).url === "https://shop.example/o", "object url");
  check(new Request({ path: "/p", method: "put" }).method === "PUT", "object path and method");
  check(new Request({ toString: () => "https://t.example/" }).url === "https://t.example/", "toString URL");
  throws(() => new Request({ method: "POST" }), TypeError,
    "Request must have a URL. If using fetch(url, options), ensure url is provided as the first argument.");
  throws(() => new Request({}), TypeError, "Request must have a URL");
  check(new Request(undefined).url === undefined, "no input gives no url");

  // Defaults and init.
  const r = new Request("/d", { method: "post", headers: { "X-A": "1" }, body: "b", mode: "same-origin" });
  check(r.method === "POST" && r.headers.get("x-a") === "1" && r.mode === "same-origin", "init fields");
  check(r.cache === "default" && r.credentials === "same-origin" && r.redirect === "follow", "defaults");
  check(r.referrer === "about:client" && r.signal === null && r.keepalive === false && r.destination === "", "more defaults");

  // From another Request: the init's headers replace the input's; the body source is shared.
  const base = new Request("/src", { method: "PUT", headers: { "x-old": "1" }, body: "payload" });
  const derived = new Request(base, { headers: { "x-new": "2" } });
  check(derived.method === "PUT" && derived.url === base.url, "method and url copied");
  check(!derived.headers.has("x-old") && derived.headers.get("x-new") === "2", "init headers replace");
  check((await derived.text()) === "payload" && !base.bodyUsed, "body source shared, used flag not");

  // Bodies: none, bytes, text, JSON; each read once.
  const empty = new Request("/e");
  check(empty.body === null && (await empty.text()) === "", "no body");
  const bytes = new Request("/b", { method: "POST", body: new Uint8Array([104, 105]) });
  check((await bytes.text()) === "hi", "bytes body");
  await rejects(bytes.text(), TypeError, "Body already consumed");
  throws(() => bytes.clone(), TypeError, "Body already consumed");
  check((await new Request("/j", { method: "POST", body: '{"a":[1]}' }).json()).a[0] === 1, "json");
  check((await new Request("/j", { method: "POST", body: "" }).json()) === null, "empty json is null");
  await rejects(new Request("/j", { method: "POST", body: "{" }).json(), SyntaxError);

  // clone: fields copied, both sides read a stream body in full.
  const streamed = new Request("/s", {
    method: "POST",
    headers: { "x-k": "v" },
    body: new ReadableStream({ start(c) { c.enqueue(new Uint8Array([65])); c.enqueue(new Uint8Array([66])); c.close(); } }),
  });
  const twin = streamed.clone();
  check(twin.method === "POST" && twin.headers.get("x-k") === "v" && twin.url === streamed.url, "clone fields");
  check((await twin.text()) === "AB" && (await streamed.text()) === "AB", "both sides read the stream");

  // Form parsing without multipart.
  const quoted = await new Request("/f", { method: "POST", body: '"a=1&b=2"' }).formData();
  check(quoted.get("a") === "1" && quoted.get("b") === "2", "JSON-quoted url-encoded text");
  const jsonBody = await new Request("/f", { method: "POST", body: '{"a":"1=2"}' }).formData();
  check(Array.from(jsonBody.keys()).length === 0, "JSON object body gives an empty form");
  const typed = await new Request("/f", {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded; charset=utf-8" },
    body: "q=a+b%2B&q=2",
  }).formData();
  check(JSON.stringify(typed.getAll("q")) === '["a b+","2"]', "url-encoded values");
  console.log("request_test: passed");
})();
