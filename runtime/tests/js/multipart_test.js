// FormData, its multipart writer and Request.formData's multipart parser.
function check(cond, what) {
  if (!cond) throw new Error("check failed: " + what);
}
const enc = new TextEncoder();
const dec = new TextDecoder();
function multipartRequest(body, boundary) {
  return new Request("https://x.example/upload", {
    method: "POST",
    headers: { "content-type": "multipart/form-data; boundary=" + boundary },
    body: typeof body === "string" ? enc.encode(body) : body,
  });
}

(async () => {
  // FormData basics: append converts, set does not; both serialise alike.
  const fd = new FormData();
  fd.append("n", 1);
  check(fd.get("n") === "1", "append stores a string");
  fd.set("m", 1);
  check(fd.get("m") === 1, "set stores the value unconverted");
  fd.append("n", "2");
  check(JSON.stringify(fd.getAll("n")) === '["1","2"]' && fd.get("none") === null, "getAll/get");
  check(JSON.stringify(Array.from(fd.keys())) === '["n","n","m"]', "keys once per value");
  fd.delete("n");
  check(!fd.has("n") && fd.has("m"), "delete");

  // An empty form is only the closing delimiter; the boundary is random.
  const empty = new FormData()._toMultipart();
  check(empty.boundary.startsWith("----brisendal") && empty.boundary.length >= 13 + 32, "boundary " + empty.boundary);
  check(dec.decode(empty.body) === "--" + empty.boundary + "--\r\n", "empty form body");
  check(new FormData()._toMultipart().boundary !== empty.boundary, "boundaries differ");

  // Round trip: a text field and a binary file holding CR LF and "--" come back identical.
  const binary = new Uint8Array(300);
  for (let i = 0; i < binary.length; i++) binary[i] = (i * 7) & 0xff;
  binary.set(enc.encode("\r\n--\r\n--" ), 100);
  const form = new FormData();
  form.append("title", "h\u00e9llo\r\nworld");
  form.append("upload", new File([binary.subarray(0, 150), binary.subarray(150)], "pic.bin", { type: "image/x-test" }));
  form.append("anon", new Blob(["raw"]));
  form.set("count", 3);
  const mp = form._toMultipart();
  const back = await multipartRequest(mp.body, mp.boundary).formData();
  check(back.get("title") === "h\u00e9llo\r\nworld", "text field");
  const file = back.get("upload");
  check(file instanceof File && file.name === "pic.bin" && file.type === "image/x-test", "file fields");
  const got = await file.bytes();
  check(got.length === binary.length && got.every((b, i) => b === binary[i]), "file bytes identical");
  const anon = back.get("anon");
  check(anon.name === "blob" && anon.type === "application/octet-stream" && (await anon.text()) === "raw", "blob part");
  check(back.get("count") === "3", "set value serialised");

  // Names cannot inject headers or parts: '"', CR and LF are percent-encoded.
  const evil = new FormData();
  evil.append('a"; filename="x\r\nContent-Type: text/html\r\n\r\n', "v");
  evil.append("f", new File(["z"], 'n"\r\n.txt'));
  const evilMp = evil._toMultipart();
  const evilText = dec.decode(evilMp.body);
  check(evilText.includes('name="a%22; filename=%22x%0D%0AContent-Type: text/html%0D%0A%0D%0A"'), "name escaped");
  check(evilText.includes('filename="n%22%0D%0A.txt"'), "file name escaped");
  const evilBack = await multipartRequest(evilMp.body, evilMp.boundary).formData();
  check(JSON.stringify(Array.from(evilBack.keys())) === JSON.stringify(['a%22; filename=%22x%0D%0AContent-Type: text/html%0D%0A%0D%0A', "f"]),
    "exactly two parts: " + JSON.stringify(Array.from(evilBack.keys())));

  // Parameters are parsed with quoted strings.
  const b = "XyZ";
  const quoted = [
    "--" + b,
    'Content-Disposition: form-data; name="pic"; filename="a=b;c.png"',
    "Content-Type: image/png",
    "",
    "PNG",
    "--" + b,
    'content-disposition: form-data; name="empty-file"; filename=""',
    "",
    "as text",
    "--" + b,
    "Content-Disposition: form-data; filename=\"nameless.txt\"",
    "",
    "skipped",
    "--" + b,
    "Content-Disposition: form-data; name=plain",
    "",
    "unquoted",
    "--" + b + "--",
    "",
  ].join("\r\n");
  const q = await multipartRequest("preamble\r\n" + quoted + "epilogue", '"' + b + '"').formData();
  check(q.get("pic").name === "a=b;c.png" && (await q.get("pic").text()) === "PNG", "quoted file name kept whole");
  check(q.get("empty-file") === "as text", "empty filename gives a text field");
  check(q.get("plain") === "unquoted" && !q.has(""), "unquoted name; nameless part skipped");

  // Bare LF line ends, a missing boundary parameter, a body without the delimiter: empty forms.
  const lf = quoted.replace(/\r\n/g, "\n");
  check(Array.from((await multipartRequest(lf, b).formData()).keys()).length === 0, "bare LF gives an empty form");
  const noBoundary = new Request("/u", { method: "POST", headers: { "content-type": "multipart/form-data" }, body: quoted });
  check(Array.from((await noBoundary.formData()).keys()).length === 0 && !noBoundary.bodyUsed, "no boundary: body not read");
  check(Array.from((await multipartRequest("nothing here", b).formData()).keys()).length === 0, "no delimiter");

  // A Request with a FormData body streams its multipart serialisation.
  const withForm = new Request("/u", { method: "POST", body: form });
  const streamedText = await withForm.text();
  check(streamedText.startsWith("------brisendal") && streamedText.includes('name="title"'), "FormData body");

  // A message built with a FormData body carries one boundary, fixed when it was made, in its
  // content type, and reads back field for field (file bytes included), through Request,
  // Response, their clones and a Request made from another.
  const TYPE_RE = /^multipart\/form-data; boundary=(----brisendal[0-9a-f]{32})$/;
  const sameForm = async (label, read) => {
    const got = await read;
    check(JSON.stringify(Array.from(got.keys())) === '["title","upload","anon","count"]', label + ": keys " + JSON.stringify(Array.from(got.keys())));
    check(got.get("title") === "h\u00e9llo\r\nworld" && got.get("count") === "3", label + ": text fields");
    const f = got.get("upload");
    check(f instanceof File && f.name === "pic.bin" && f.type === "image/x-test", label + ": file fields");
    const fb = await f.bytes();
    check(fb.length === binary.length && fb.every((v, i) => v === binary[i]), label + ": file bytes");
    check((await got.get("anon").text()) === "raw", label + ": blob part");
  };
  const makers = [
    ["Request", () => new Request("https://x.example/f", { method: "POST", body: form })],
    ["Response", () => new Response(form)],
  ];
  for (const [label, make] of makers) {
    const m = make();
    const type = m.headers.get("content-type");
    const match = TYPE_RE.exec(type || "");
    check(match !== null, label + ": content type " + type);
    check(make().headers.get("content-type") !== type, label + ": each message has its own boundary");
    const copy = m.clone();
    check(copy.headers.get("content-type") === type, label + ": clone keeps the content type");
    const text = await copy.text();
    check(text.startsWith("--" + match[1] + "\r\n") && text.endsWith("--" + match[1] + "--\r\n"), label + ": body uses the boundary of its content type");
    await sameForm(label, m.formData());
    await sameForm(label + " clone", make().clone().formData());
    const twice = make();
    check((await twice.clone().text()) === (await twice.text()), label + ": every read gives the same bytes");
  }
  const original = new Request("https://x.example/f", { method: "POST", body: form });
  await sameForm("Request from a Request", new Request(original).formData());
  // A content type set by the caller is kept; an url-encoded one writes the form url-encoded.
  const own = new Response(form, { headers: { "content-type": "multipart/form-data; boundary=mine" } });
  check(own.headers.get("content-type") === "multipart/form-data; boundary=mine", "caller's content type kept");
  const small = new FormData();
  small.append("a", "1 2");
  small.append("b", "&=");
  const encoded = new Request("https://x.example/f", { method: "POST", body: small,
    headers: { "content-type": "application/x-www-form-urlencoded" } });
  const back2 = await encoded.clone().formData();
  check(back2.get("a") === "1 2" && back2.get("b") === "&=", "url-encoded form reads back");
  check((await encoded.text()) === "a=1+2&b=%26%3D", "url-encoded form body");
  // A form changed after the message was made does not change the message's body.
  const later = new FormData();
  later.append("k", "before");
  const fixed = new Response(later);
  later.set("k", "after");
  check((await fixed.formData()).get("k") === "before", "body fixed when the message was made");

  console.log("multipart_test: passed");
})();
