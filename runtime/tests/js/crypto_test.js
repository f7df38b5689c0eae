// crypto: randomUUID, getRandomValues and crypto.subtle, with the checks' order, messages and
// error classes (TypeError with code "EINVAL" from the ops, plain Error for a failed GCM tag).
function check(cond, what) {
  if (!cond) throw new Error("check failed: " + what);
}
function hex(buffer) {
  return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
}
function bytes(h) {
  const out = new Uint8Array(h.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(h.substr(i * 2, 2), 16);
  return out;
}
async function rejects(promise, cls, message, code) {
  try {
    await promise;
  } catch (e) {
    check(e instanceof cls && e.constructor === cls, "expected " + cls.name + ", got " + e);
    if (message !== undefined) check(e.message === message, "message '" + e.message + "' wanted '" + message + "'");
    check(e.code === code, "code " + e.code + " for " + e.message);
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
    return e;
  }
  throw new Error("expected a throw: " + message);
}

(async () => {
  const subtle = crypto.subtle;
  check(Object.keys(subtle).join() === "digest,encrypt,decrypt,generateKey", "subtle has four methods");
  throws(() => subtle.sign(), TypeError);

  // randomUUID
  const a = crypto.randomUUID(), b = crypto.randomUUID();
  check(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(a), "uuid shape " + a);
  check(a !== b, "two uuids differ");
  const loose = crypto.randomUUID;
  check(loose().length === 36, "works without this");

  // getRandomValues
  const u32 = new Uint32Array(4);
  check(crypto.getRandomValues(u32) === u32, "returns the same array");
  let wide = false;
  for (let i = 0; i < 8 && !wide; i++) {
    crypto.getRandomValues(u32);
    wide = Array.from(u32).some((v) => v > 255);
  }
  check(wide, "every byte of a Uint32Array is random");
  const empty = new Uint8Array(0);
  check(crypto.getRandomValues(empty) === empty, "empty array");
  const big = new Uint8Array(100);
  const window = big.subarray(10, 20);
  crypto.getRandomValues(window);
  check(big.slice(0, 10).every((x) => x === 0) && big.slice(20).every((x) => x === 0), "only the view is filled");
  const view = new DataView(new ArrayBuffer(4));
  check(crypto.getRandomValues(view) === view && view.getUint32(0) === 0, "DataView unchanged");
  const plain = [0, 0, 0];
  crypto.getRandomValues(plain);
  check(plain.every((x) => Number.isInteger(x) && x >= 0 && x < 256), "plain array gets bytes");
  crypto.getRandomValues(new Uint8Array(65536));
  const quota = throws(() => crypto.getRandomValues(new Uint8Array(65537)), Error);
  check(quota.name === "QuotaExceededError", "quota error name " + quota.name);
  throws(() => crypto.getRandomValues(new Uint32Array(16385)), Error);
  throws(() => crypto.getRandomValues(new Float64Array(3)), TypeError);
  throws(() => crypto.getRandomValues(new Float32Array(3)), TypeError);
  throws(() => crypto.getRandomValues({ length: -1 }), RangeError);

  // digest
  const abc = new TextEncoder().encode("abc");
  const sizes = { "SHA-1": 20, "SHA-256": 32, "SHA-384": 48, "SHA-512": 64 };
  for (const alg of Object.keys(sizes)) {
    const d = await subtle.digest(alg, abc);
    check(d instanceof ArrayBuffer && d.byteLength === sizes[alg], alg + " length");
  }
  check(hex(await subtle.digest("SHA-256", abc)) ===
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "SHA-256 abc");
  check(hex(await subtle.digest("SHA-256", new Uint8Array(0))) ===
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "SHA-256 empty");
  check(hex(await subtle.digest("SHA-1", abc.buffer)) === "a9993e364706816aba3e25717850c26c9cd0d89d", "ArrayBuffer data");
  const wideBuf = new Uint8Array([9, 9, 0x61, 0x62, 0x63, 0x64, 9, 9]).buffer;
  check(hex(await subtle.digest("SHA-256", new Uint16Array(wideBuf, 2, 2))) ===
    hex(await subtle.digest("SHA-256", new TextEncoder().encode("abcd"))), "a view hashes only its bytes");
  check(hex(await subtle.digest("SHA-256", new DataView(wideBuf, 2, 3))) ===
    hex(await subtle.digest("SHA-256", abc)), "DataView bytes");
  await rejects(subtle.digest("sha-256", abc), TypeError, "Unsupported algorithm: sha-256");
  await rejects(subtle.digest({ name: "SHA-256" }, abc), TypeError, "Unsupported algorithm: [object Object]");
  await rejects(subtle.digest("SHA-256", new Uint8ClampedArray(2)), TypeError,
    "Data must be an ArrayBuffer, TypedArray, or DataView");
  await rejects(subtle.digest("SHA-256", "abc"), TypeError, "Data must be an ArrayBuffer, TypedArray, or DataView");

  // generateKey
  const key = await subtle.generateKey({ name: "AES-GCM" }, true, ["encrypt", "decrypt"]);
  check(Object.keys(key).join() === "type,extractable,algorithm,usages,keyData", "key fields in order");
  check(key.type === "secret" && key.extractable === true, "secret, extractable");
  check(key.algorithm.name === "AES-GCM" && key.algorithm.length === 256, "AES-GCM 256 by default");
  check(key.keyData instanceof Uint8Array && key.keyData.length === 32, "32 key bytes");
  const k128 = await subtle.generateKey({ name: "aes-ctr", length: 128 }, 1, []);
  check(k128.algorithm.name === "AES-CTR" && k128.keyData.length === 16 && k128.extractable === false, "AES-128");
  await rejects(subtle.generateKey({ name: "AES-GCM", length: 192 }, true, []), TypeError,
    "AES key length must be 128 or 256 bits");
  await rejects(subtle.generateKey({ name: "AES-GCM", length: "128" }, true, []), TypeError,
    "AES key length must be 128 or 256 bits");
  await rejects(subtle.generateKey({ name: "AES-GCM" }, true, ["encrypt", "sign"]), TypeError, "Invalid key usage: sign");
  await rejects(subtle.generateKey({ name: "RSA" , length: 7 }, true, "encrypt"), TypeError, "Key usages must be an array");
  await rejects(subtle.generateKey({ name: "HMAC" }, true, []), TypeError, "Unsupported algorithm: HMAC");
  await rejects(subtle.generateKey("AES-GCM", true, []), TypeError, "Algorithm must be an object with a name property");

  // encrypt / decrypt, AES-GCM (NIST test case 3)
  const nistKey = { algorithm: {}, usages: ["encrypt", "decrypt"], keyData: bytes("feffe9928665731c6d6a8f9467308308") };
  const iv = bytes("cafebabefacedbaddecaf888");
  const plainText = bytes("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  const sealed = await subtle.encrypt({ name: "aes-gcm", iv: iv }, nistKey, plainText);
  check(hex(sealed) === "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985" +
    "4d5c2af327cd64a62cf35abd2ba6fab4", "GCM vector");
  check(hex(await subtle.decrypt({ name: "AES-GCM", iv: iv.buffer }, nistKey, sealed)) === hex(plainText), "GCM round trip");
  const tampered = new Uint8Array(sealed.slice(0));
  tampered[tampered.length - 1] ^= 1;
  const failed = await rejects(subtle.decrypt({ name: "AES-GCM", iv: iv }, nistKey, tampered), Error, undefined, undefined);
  check(failed.message.startsWith("AES-GCM decryption failed: "), "tag failure message " + failed.message);
  const round = await subtle.decrypt({ name: "AES-GCM", iv: iv }, key,
    await subtle.encrypt({ name: "AES-GCM", iv: iv }, key, abc));
  check(hex(round) === hex(abc), "generated key round trip");

  // AES-CTR: counter wrap from all ones
  const ones = new Uint8Array(16).fill(0xff);
  const ctrKey = { algorithm: {}, usages: ["encrypt", "decrypt"], keyData: bytes("2b7e151628aed2a6abf7158809cf4f3c") };
  const data32 = new Uint8Array(32);
  const stream = new Uint8Array(await subtle.encrypt({ name: "AES-CTR", counter: ones }, ctrKey, data32));
  const first = new Uint8Array(await subtle.encrypt({ name: "AES-CTR", counter: ones }, ctrKey, new Uint8Array(16)));
  const second = new Uint8Array(await subtle.encrypt({ name: "AES-CTR", counter: new Uint8Array(16) }, ctrKey, new Uint8Array(16)));
  check(hex(stream) === hex(first) + hex(second), "counter wraps to zero");
  check(hex(await subtle.decrypt({ name: "AES-CTR", counter: ones }, ctrKey, stream)) === hex(data32), "CTR round trip");

  // check order and error kinds
  const einval = "EINVAL";
  await rejects(subtle.encrypt(null, nistKey, abc), TypeError, "Algorithm must be an object with a name property");
  await rejects(subtle.encrypt({ name: "AES-GCM", iv }, null, abc), TypeError, "Key must be a CryptoKey object");
  await rejects(subtle.encrypt({ name: "AES-GCM", iv }, nistKey, [1, 2]), TypeError,
    "Data must be an ArrayBuffer, TypedArray, or DataView");
  await rejects(subtle.encrypt({ name: "RSA-OAEP" }, nistKey, abc), TypeError, "Unsupported algorithm: RSA-OAEP");
  await rejects(subtle.encrypt({ name: "AES-GCM", iv }, { algorithm: {}, usages: ["decrypt"], keyData: nistKey.keyData }, abc),
    TypeError, "Key does not support encryption");
  await rejects(subtle.decrypt({ name: "AES-GCM", iv }, { algorithm: {}, usages: ["encrypt"], keyData: nistKey.keyData }, abc),
    TypeError, "Key does not support decryption");
  await rejects(subtle.encrypt({ name: "AES-GCM" }, nistKey, abc), TypeError, "AES-GCM requires an iv parameter");
  await rejects(subtle.encrypt({ name: "AES-CTR" }, nistKey, abc), TypeError, "AES-CTR requires a counter parameter");
  await rejects(subtle.encrypt({ name: "aes-cbc" }, nistKey, abc), TypeError, "Unsupported encryption algorithm: AES-CBC", einval);
  await rejects(subtle.decrypt({ name: "AES-CBC" }, nistKey, abc), TypeError, "Unsupported decryption algorithm: AES-CBC", einval);
  await rejects(subtle.encrypt({ name: "AES-GCM", iv: new Uint8Array(16) }, nistKey, abc), TypeError,
    "AES-GCM IV must be 12 bytes", einval);
  const key24 = { algorithm: {}, usages: ["encrypt"], keyData: new Uint8Array(24) };
  await rejects(subtle.encrypt({ name: "AES-GCM", iv: new Uint8Array(12) }, key24, abc), TypeError,
    "Invalid AES key size. Must be 16 or 32 bytes", einval);
  await rejects(subtle.encrypt({ name: "AES-GCM", iv: new Uint8Array(16) }, key24, abc), TypeError,
    "AES-GCM IV must be 12 bytes", einval);
  await rejects(subtle.encrypt({ name: "AES-CTR", counter: new Uint8Array(8) }, nistKey, abc), TypeError,
    "AES-CTR counter must be 16 bytes", einval);
  await rejects(subtle.encrypt({ name: "AES-GCM", iv }, { algorithm: {}, usages: ["encrypt"], keyData: [1, 2] }, abc),
    TypeError, "expected typed ArrayBufferView");
  await rejects(Brisendal.core.ops.op_crypto_subtle_encrypt("AES-GCM", nistKey.keyData, abc, { iv: [1, -1] }),
    TypeError, "Invalid IV byte", einval);
  throws(() => Brisendal.core.ops.op_crypto_get_random_values("abc"), TypeError, "Invalid array input");

  console.log("crypto_test: passed");
})().catch((e) => {
  console.error("crypto_test failed:", e && e.stack);
  throw e;
});
