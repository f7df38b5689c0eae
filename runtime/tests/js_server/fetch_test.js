// fetch against the local test server whose address the runner puts in globalThis.BASE:
// responses, redirects, body kinds, header rules, time limits, errors, and a digest of a body.
function check(cond, what) {
  if (!cond) throw new Error("check failed: " + what);
}
async function rejects(promise, cls, test) {
  try {
    await promise;
  } catch (e) {
    check(e instanceof cls && e.constructor === cls, "expected " + cls.name + ", got " + e);
    if (test) test(e);
    return e;
  }
  throw new Error("expected a rejection");
}
function hex(buffer) {
  return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
}
async function echo(path, init) {
  const r = await fetch(BASE + path, init);
  check(r.status === 200, "echo status " + r.status);
  return r.json();
}
function header(e, name) {
  const h = e.headers.find((pair) => pair[0].toLowerCase() === name);
  return h ? h[1] : undefined;
}

(async () => {
  // A response, its status text and headers; a body hashed with crypto.subtle.
  const r = await fetch(BASE + "/gzip");
  check(r instanceof Response && r.ok && r.status === 200 && r.statusText === "OK", "gzip response");
  check(r.headers.get("content-encoding") === null, "decoded body has no coding header");
  const body = await r.arrayBuffer();
  check(new TextDecoder().decode(body) === "hello, gzip world! ".repeat(8), "gzip body decoded");
  check(hex(await crypto.subtle.digest("SHA-256", body)) ===
    "11715c4572458f81bbb7db2d5ccb3cb9d7aa02bbeef9b558c49fd31b0893c90f", "digest of the fetched body");
  check(r.url === "" && r.redirected === false, "url stays empty");

  const missing = await fetch(BASE + "/missing");
  check(missing.status === 404 && missing.ok === false && missing.statusText === "Not Found", "404");
  check((await missing.text()) === "nope", "404 body");

  const cookies = await fetch(BASE + "/cookies");
  check(cookies.headers.getSetCookie().join("|") === "a=1; Path=/|b=2; Path=/", "both set-cookie lines kept");

  // Redirects.
  check((await (await fetch(BASE + "/redirect/5")).text()) === "done", "five redirects");
  await rejects(fetch(BASE + "/redirect/6"), Error, (e) => check(e.code === undefined, "plain Error"));
  const seeOther = await echo("/status/303", { method: "POST", body: "x" });
  check(seeOther.method === "GET" && seeOther.body === "", "303 after POST becomes GET");

  // Methods and request headers.
  check((await echo("/echo", { method: "post", body: "" })).method === "POST", "method upper-cased");
  check((await echo("/echo", { method: "bad method" })).method === "GET", "invalid method sent as GET");
  const request = new Request(BASE + "/echo", { method: "PUT", body: "r" });
  check((await (await fetch(request, { method: "DELETE" })).json()).method === "PUT",
    "a Request keeps its own method");
  const sent = await echo("/echo", { headers: { Host: "evil.example", "Content-Length": "99", "X-Mine": "1" } });
  check(header(sent, "host") === BASE.slice("http://".length), "client supplies host");
  check(header(sent, "content-length") === undefined && header(sent, "x-mine") === "1", "content-length dropped");

  // Every kind of body is sent as bytes.
  const text = new TextEncoder().encode("héllo");
  const kinds = [
    ["string", "héllo", "héllo"],
    ["Uint8Array", text, "héllo"],
    ["ArrayBuffer", text.buffer.slice(0), "héllo"],
    ["DataView", new DataView(text.buffer, 1, 3), "él"],
    ["Blob", new Blob(["a", "b"]), "ab"],
    ["URLSearchParams", new URLSearchParams("a=1&b=x y"), "a=1&b=x+y"],
    ["ReadableStream", new ReadableStream({ start(c) { c.enqueue(text); c.enqueue("!"); c.close(); } }), "héllo!"],
  ];
  for (const [kind, value, expected] of kinds) {
    const e = await echo("/echo", { method: "POST", body: value });
    check(e.body === expected, kind + " body: " + JSON.stringify(e.body));
  }
  const params = await echo("/echo", { method: "POST", body: new URLSearchParams("q=1") });
  check(header(params, "content-type").startsWith("application/x-www-form-urlencoded"), "params content type");
  const form = new FormData();
  form.append("name", "ada");
  const multipart = await echo("/echo", { method: "POST", body: form, headers: { "content-type": "text/plain" } });
  check(header(multipart, "content-type").startsWith("multipart/form-data; boundary="), "multipart content type");
  check(multipart.body.includes('name="name"') && multipart.body.includes("ada"), "multipart body");
  const urlencoded = await echo("/echo", { method: "POST", body: form,
    headers: { "content-type": "application/x-www-form-urlencoded" } });
  check(urlencoded.body === "name=ada", "urlencoded form body");
  // A Request made with a form is sent as it reads: its own boundary and bytes.
  const formRequest = new Request(BASE + "/echo", { method: "POST", body: form });
  const ownType = formRequest.headers.get("content-type");
  const ownBody = await formRequest.clone().text();
  const formSent = await (await fetch(formRequest)).json();
  check(header(formSent, "content-type") === ownType && formSent.body === ownBody, "form request sent as it reads");
  const mixedCase = await echo("/echo", { method: "POST", body: form,
    headers: { "content-type": "Application/X-WWW-Form-Urlencoded" } });
  check(mixedCase.body === "name=ada", "urlencoded form body, type in any case");
  await rejects(fetch(BASE + "/echo", { method: "POST", body: new ReadableStream({ start(c) { c.enqueue({}); c.close(); } }) }),
    TypeError);

  // Time limits.
  await rejects(fetch(BASE + "/silent", { timeout: 150 }), Error, (e) => check(/timed out/.test(e.message), e.message));

  // Errors of the URL test and the op's own checks.
  await rejects(fetch("/api/x"), Error, (e) => check(e.message === "fetch requires absolute URL, got: /api/x", e.message));
  const op = Brisendal.core.ops.op_fetch;
  await rejects(op("HTTP://127.0.0.1/", {}), TypeError, (e) => {
    check(e.message === "URL must be absolute, got: HTTP://127.0.0.1/" && e.code === "EINVAL", e.message);
  });
  await rejects(op(BASE + "/echo", { body: "not base64!" }), TypeError, (e) => check(e.code === "EINVAL", "base64"));
  const raw = await op(BASE + "/cookies", {});
  check(Object.keys(raw).slice(0, 4).join() === "body,status,statusText,headers", "result keys in order");
  check(raw.headers["set-cookie"] === "b=2; Path=/", "headers object keeps the last value");

  console.log("fetch_test: passed");
})().catch((e) => {
  console.error("fetch_test failed:", e && e.stack);
  throw e;
});
