// The platform object over the in-memory fake: key-value, documents, storage, streamed upload,
// argument conversion, environment view.
function check(cond, what) {
  if (!cond) throw new Error("check failed: " + what);
}
async function rejects(promise, cls, prefix) {
  try {
    await promise;
  } catch (e) {
    check(e instanceof cls, "expected " + cls.name + ", got " + e);
    check(String(e.message).startsWith(prefix), "message '" + e.message + "' expected '" + prefix + "'");
    return;
  }
  throw new Error("check failed: no rejection, expected '" + prefix + "'");
}
const ops = globalThis.Brisendal.core.ops;

(async () => {
  // Environment: platform.env, process.env, the view.
  check(platform.env.HARNESS === "1", "env variable");
  check(process.env.HARNESS === "1", "process.env variable");
  check(platform.db === platform.database && platform.env.DB === platform.database, "db alias");
  check(platform.env.STORAGE === platform.storage, "storage alias");
  const view = Brisendal.env;
  check(view.get("HARNESS") === "1" && view.has("toString"), "view get/has");
  view.set("NEW_ONE", 1);
  check(platform.env.NEW_ONE === 1 && process.env.NEW_ONE === 1, "view set");
  view.delete("NEW_ONE");
  check(!("NEW_ONE" in process.env), "view delete");
  check("KV" in view.toObject(), "toObject has KV");

  // JSON form of values, read back through the store.
  const cases = [
    [{ a: undefined, b: 1 }, { b: 1 }],
    [[undefined, NaN], [null, null]],
    [7, 7],
    [4294967296, 4294967296],
    [1.5, 1.5],
    [new Map([["k", "v"]]), { k: "v" }],
    [undefined, null],
  ];
  for (const [input, expected] of cases) {
    await platform.kv.put("ns", "k", input);
    const got = await platform.kv.get("ns", "k");
    check(JSON.stringify(got) === JSON.stringify(expected), "JSON form of " + String(input) + ": " + JSON.stringify(got));
  }
  const refusals = [
    [10n, "cannot convert BigInt to JSON"],
    [Symbol("s"), "cannot convert symbol to JSON"],
    [new Uint8Array(1), "cannot convert binary data to JSON"],
    [new Map([[1, 2]]), "cannot convert Map with a non-string key to JSON"],
  ];
  for (const [bad, message] of refusals) {
    await rejects(platform.kv.put("ns", "bad", { v: bad }), TypeError, message);
  }
  check((await platform.kv.get("ns", "bad")) === null, "refused values store nothing");
  // ttl conversion: a string is refused.
  await rejects(ops.op_kv_put("ns", "t", 1, "60"), TypeError, "expected integer");
  // Every other ttl form is taken (the value each becomes: platform_ops_test.cpp).
  for (const ttl of [null, undefined, 1.9, -5, NaN, 60n, Infinity]) {
    const key = "t-" + String(ttl);
    check((await ops.op_kv_put("ns", key, { ttl: String(ttl) }, ttl)) == null, "put with ttl " + String(ttl));
    const stored = await platform.kv.get("ns", key);
    check(stored !== null && stored.ttl === String(ttl), "value stored with ttl " + String(ttl) + ": " + JSON.stringify(stored));
  }

  // Keys: numbers go through String(); undefined/null/objects are refused.
  await platform.kv.put("ns", 42, "forty-two");
  check((await platform.kv.get("ns", "42")) === "forty-two", "numeric key as text");
  await rejects(platform.kv.get("ns"), TypeError, "expected string");
  await rejects(platform.kv.get("ns", {}), TypeError, "expected string");
  check((await platform.kv.get("ns", "missing")) === null, "missing key is null");
  const bound = platform.env.KV.users;
  await bound.put("u1", { n: 1 }, { expirationTtl: 0 });
  check((await bound.get("u1")).n === 1, "binding get");
  const listed = await bound.list({});
  check(Array.isArray(listed.keys) && listed.list_complete === true && listed.cursor === null, "binding list");
  await bound.put("u2", { n: 2 });
  const page = await bound.list({ limit: 1 });
  check(page.keys.length === 1 && page.list_complete === false && page.cursor === "u1", "binding list page");
  const rest = await bound.list({ limit: 1, cursor: page.cursor });
  check(rest.keys[0].name === "u2" && rest.list_complete === true && rest.cursor === null, "binding list last page");
  check(platform.env.KV[Symbol.iterator] === undefined, "symbol lookup");

  // Documents.
  const id = await platform.db.insertOne("people", { name: "ada", big: 2 ** 53 - 1 });
  check(typeof id === "string" && id !== "", "insertOne id");
  const found = await platform.db.findOne("people", { name: "ada" });
  check(found && found.name === "ada" && found.big === 2 ** 53 - 1, "findOne");
  check((await platform.db.findOne("people", { name: "bob" })) === null, "findOne none");
  check((await platform.db.find("people", { name: "bob" })).length === 0, "find none");

  // Storage: byte arrays are clamped and truncated.
  await ops.op_storage_put("raw", [300, -5, 3.9, NaN]);
  check(JSON.stringify(await platform.storage.get("raw")) === "[255,0,3,0]", "byte list");
  await rejects(ops.op_storage_put("raw2", new ArrayBuffer(2)), TypeError, "expected array, got object");
  await ops.op_storage_put("raw3", new Uint8Array([9, 8]));
  check(JSON.stringify(await platform.storage.get("raw3")) === "[9,8]", "byte view");
  await platform.storage.put("b64", "AQID");
  check(JSON.stringify(await platform.storage.get("b64")) === "[1,2,3]", "base64 put");
  await rejects(platform.storage.put("u16", new Uint16Array(2)), Error, "Invalid data type for storage.put");
  check((await platform.storage.get("nothing")) === null, "missing object");

  // Streamed upload.
  const uid = await ops.op_storage_put_stream_init("direct", null);
  check(/^upl-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(uid), "upload id " + uid);
  await ops.op_storage_put_stream_write(uid, [1, 2]);
  await ops.op_storage_put_stream_finish(uid);
  await rejects(ops.op_storage_put_stream_finish(uid), Error, "stream id not found");
  await rejects(ops.op_storage_put_stream_write(uid, [1]), Error, "stream id not found");
  check(JSON.stringify(await platform.storage.get("direct")) === "[1,2]", "direct upload");

  // Blob slicing and large uploads: runtime/tests/platform_ops_test.cpp checks the chunks the store got.
  await platform.storage.putStream("parts", [new Uint8Array(0), "", "hi"]);
  check(JSON.stringify(await platform.storage.get("parts")) === "[104,105]", "array source");
  await rejects(platform.storage.putStream("bad", new Uint8Array(3)), Error, "Unsupported source type for putStream");

  // A failed upload stores nothing and keeps an earlier object.
  await platform.storage.put("keep", "AQ==");
  async function* failing() {
    yield "partial";
    throw new Error("source broke");
  }
  await rejects(platform.storage.putStream("keep", failing()), Error, "source broke");
  check(JSON.stringify(await platform.storage.get("keep")) === "[1]", "failed upload kept the old object");
  await rejects(platform.storage.putStream("gone", failing()), Error, "source broke");
  check((await platform.storage.get("gone")) === null, "failed upload stored nothing");

  console.log("platform_test: passed");
})().catch((e) => console.error("check failed:", e && e.message));
