// crypto: randomUUID, getRandomValues and crypto.subtle (digest, encrypt, decrypt, generateKey).
// Validates arguments, hands bytes to the crypto ops as Uint8Array views and turns their base64
// results back into ArrayBuffers with the global atob. Key objects are plain objects.
(function () {
  "use strict";
  const ops = globalThis.Brisendal.core.ops;
  const opRandomUuid = ops.op_crypto_random_uuid;
  const opRandomValues = ops.op_crypto_get_random_values;
  const opDigest = ops.op_crypto_subtle_digest;
  const opEncrypt = ops.op_crypto_subtle_encrypt;
  const opDecrypt = ops.op_crypto_subtle_decrypt;
  const opGenerateKey = ops.op_crypto_subtle_generate_key;

  // The most bytes one getRandomValues call fills.
  const MAX_RANDOM_BYTES = 65536;
  const DIGESTS = ["SHA-1", "SHA-256", "SHA-384", "SHA-512"];
  const CIPHERS = ["AES-GCM", "AES-CTR", "AES-CBC"];
  const USAGES = ["encrypt", "decrypt", "wrapKey", "unwrapKey"];

  const INTEGER_ARRAYS = [Int8Array, Uint8Array, Uint8ClampedArray, Int16Array, Uint16Array,
    Int32Array, Uint32Array, BigInt64Array, BigUint64Array];
  const FLOAT_ARRAYS = [Float32Array, Float64Array];
  // Views whose bytes digest, encrypt and decrypt accept.
  const DATA_VIEWS = [Int8Array, Uint8Array, Int16Array, Uint16Array, Int32Array, Uint32Array,
    Float32Array, Float64Array, DataView];

  function isOneOf(value, classes) {
    for (const C of classes) {
      if (value instanceof C) return true;
    }
    return false;
  }

  function quotaExceeded(n) {
    const error = new Error("The ArrayBufferView's byte length (" + n + ") exceeds the number " +
      "of bytes of entropy available via this API (" + MAX_RANDOM_BYTES + ")");
    error.name = "QuotaExceededError";
    return error;
  }

  // The bytes `data` stands for, as a Uint8Array view; null for anything else.
  function toBytes(data) {
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    if (isOneOf(data, DATA_VIEWS)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    return null;
  }

  function dataBytes(data) {
    const bytes = toBytes(data);
    if (bytes === null) throw new TypeError("Data must be an ArrayBuffer, TypedArray, or DataView");
    return bytes;
  }

  function base64ToBuffer(text) {
    const binary = globalThis.atob(text);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out.buffer;
  }

  function randomUUID() {
    return opRandomUuid();
  }

  function getRandomValues(array) {
    if (isOneOf(array, INTEGER_ARRAYS)) {
      const n = array.byteLength;
      if (n > MAX_RANDOM_BYTES) throw quotaExceeded(n);
      const random = opRandomValues(new Array(n));
      const target = new Uint8Array(array.buffer, array.byteOffset, n);
      for (let i = 0; i < n; i++) target[i] = random[i];
      return array;
    }
    if (isOneOf(array, FLOAT_ARRAYS)) {
      throw new TypeError("getRandomValues requires an integer typed array, got " +
        array.constructor.name);
    }
    const length = array == null ? undefined : array.length;
    if (typeof length === "number" && length > MAX_RANDOM_BYTES) throw quotaExceeded(length);
    const random = opRandomValues(new Array(length));
    for (let i = 0; i < array.length; i++) array[i] = random[i];
    return array;
  }

  async function digest(algorithm, data) {
    if (!DIGESTS.includes(algorithm)) {
      throw new TypeError("Unsupported algorithm: " + String(algorithm));
    }
    const bytes = dataBytes(data);
    return base64ToBuffer(await opDigest(algorithm, bytes));
  }

  async function cipher(algorithm, key, data, usage) {
    if (typeof algorithm !== "object" || algorithm === null || !algorithm.name) {
      throw new TypeError("Algorithm must be an object with a name property");
    }
    if (!key || typeof key.algorithm !== "object") {
      throw new TypeError("Key must be a CryptoKey object");
    }
    const bytes = dataBytes(data);
    const name = algorithm.name.toUpperCase();
    if (!CIPHERS.includes(name)) throw new TypeError("Unsupported algorithm: " + name);
    if (!key.usages || !key.usages.includes(usage)) {
      throw new TypeError(usage === "encrypt" ? "Key does not support encryption"
        : "Key does not support decryption");
    }
    const params = {};
    if (name === "AES-GCM") {
      if (!algorithm.iv) throw new TypeError("AES-GCM requires an iv parameter");
      params.iv = Array.from(new Uint8Array(algorithm.iv));
    } else if (name === "AES-CTR") {
      if (!algorithm.counter) throw new TypeError("AES-CTR requires a counter parameter");
      params.counter = Array.from(new Uint8Array(algorithm.counter));
    }
    const op = usage === "encrypt" ? opEncrypt : opDecrypt;
    return base64ToBuffer(await op(name, key.keyData, bytes, params));
  }

  function encrypt(algorithm, key, data) {
    return cipher(algorithm, key, data, "encrypt");
  }

  function decrypt(algorithm, key, data) {
    return cipher(algorithm, key, data, "decrypt");
  }

  async function generateKey(algorithm, extractable, keyUsages) {
    if (typeof algorithm !== "object" || algorithm === null || !algorithm.name) {
      throw new TypeError("Algorithm must be an object with a name property");
    }
    if (!Array.isArray(keyUsages)) throw new TypeError("Key usages must be an array");
    const name = algorithm.name.toUpperCase();
    if (!CIPHERS.includes(name)) throw new TypeError("Unsupported algorithm: " + name);
    const length = algorithm.length || 256;
    if (length !== 128 && length !== 256) {
      throw new TypeError("AES key length must be 128 or 256 bits");
    }
    for (const usage of keyUsages) {
      if (!USAGES.includes(usage)) throw new TypeError("Invalid key usage: " + usage);
    }
    const description = await opGenerateKey(length === 128 ? "AES-128" : "AES-256", extractable,
      keyUsages);
    return {
      type: description.type,
      extractable: description.extractable,
      algorithm: { name: name, length: description.algorithm.length },
      usages: description.usages,
      keyData: new Uint8Array(description.keyData),
    };
  }

  globalThis.crypto = {
    randomUUID: randomUUID,
    getRandomValues: getRandomValues,
    subtle: {
      digest: digest,
      encrypt: encrypt,
      decrypt: decrypt,
      generateKey: generateKey,
    },
  };
})();
