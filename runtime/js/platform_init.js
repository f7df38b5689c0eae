// "platform_init.js": builds the `platform` object (env, kv, database/db, storage), copies the
// tenant's variables into process.env, and installs the environment view (get/set/delete/has/
// toObject) as `Brisendal.env`, on the same global that carries the op table. Runs once per
// worker that has platform services, right after "web_apis_init.js"; a thin layer over the
// brisendal_platform ops, keeping no state beyond these objects.
(async function () {
  "use strict";
  const ns = globalThis.Brisendal || (globalThis.Brisendal = {});
  const ops = (ns.core && ns.core.ops) || {};
  const opEnvGetAll = ops.op_env_get_all;
  const opKvGet = ops.op_kv_get;
  const opKvPut = ops.op_kv_put;
  const opKvDelete = ops.op_kv_delete;
  const opKvList = ops.op_kv_list;
  const opDbFind = ops.op_db_find;
  const opDbFindOne = ops.op_db_find_one;
  const opDbInsertOne = ops.op_db_insert_one;
  const opDbUpdateOne = ops.op_db_update_one;
  const opDbDeleteOne = ops.op_db_delete_one;
  const opUploadUrl = ops.op_storage_generate_upload_url;
  const opDownloadUrl = ops.op_storage_generate_download_url;
  const opStorageGet = ops.op_storage_get;
  const opStoragePut = ops.op_storage_put;
  const opStorageDelete = ops.op_storage_delete;
  const opStorageList = ops.op_storage_list;
  const opStorageGetMetadata = ops.op_storage_get_metadata;
  const opStreamInit = ops.op_storage_put_stream_init;
  const opStreamWrite = ops.op_storage_put_stream_write;
  const opStreamFinish = ops.op_storage_put_stream_finish;
  const opRuntimeDebug = ops.op_runtime_debug;

  // The worker's own start-up lines go to the host's log (debug level), not to the
  // application's console.
  const startupLine = (...args) => {
    try {
      const text = args.map((a) => (typeof a === "string" ? a : JSON.stringify(a) ?? String(a)));
      opRuntimeDebug(text.join(" "));
    } catch (_) {}
  };

  // 1. The variables, fetched once per worker.
  let vars;
  try {
    vars = await opEnvGetAll();
    const names = Object.keys(vars);
    startupLine("[Platform] Loaded environment variables:", names.length, "vars");
    startupLine("[Platform] Environment variables:", names);
    if (typeof vars.ORIGIN === "string" && vars.ORIGIN !== "") {
      startupLine("[Platform] ORIGIN found:", vars.ORIGIN);
    } else {
      startupLine("[Platform] ORIGIN NOT found in environment variables");
    }
  } catch (e) {
    console.error("[Platform] Failed to load environment variables:", e);
    vars = {};
  }

  // 2. The root.
  const platform = { env: vars, kv: {}, database: {}, storage: {} };
  globalThis.platform = platform;

  // 3. process.env: a separate copy.
  if (typeof globalThis.process !== "object" || globalThis.process === null) {
    globalThis.process = {};
  }
  const proc = globalThis.process;
  if (typeof proc.env !== "object" || proc.env === null) proc.env = {};
  for (const name of Object.keys(vars)) proc.env[name] = vars[name];
  startupLine("[Platform] Set process.env.ORIGIN:", proc.env.ORIGIN);

  // 4. The environment view over platform.env.
  ns.env = {
    get(key) {
      return vars[key];
    },
    set(key, value) {
      vars[key] = value;
      proc.env[key] = value;
    },
    delete(key) {
      delete vars[key];
      delete proc.env[key];
    },
    has(key) {
      return key in vars;
    },
    toObject() {
      return Object.assign({}, vars);
    },
  };

  // 5. Key-value: namespace bindings through platform.env.KV, and the direct API.
  function binding(namespace) {
    return {
      async get(key) {
        try {
          const value = await opKvGet(namespace, key);
          console.debug("[KV] Get " + namespace + "/" + String(key));
          return value;
        } catch (e) {
          console.error("[KV] Get error for " + namespace + "/" + String(key) + ":", e);
          throw e;
        }
      },
      async put(key, value, options) {
        const ttl = options?.expirationTtl ? options.expirationTtl : null;
        console.debug("[KV] Put " + namespace + "/" + String(key));
        try {
          await opKvPut(namespace, key, value, ttl);
          console.debug("[KV] Put " + namespace + "/" + String(key) + " succeeded");
        } catch (e) {
          console.error("[KV] Put error for " + namespace + "/" + String(key) + ":", e);
          throw e;
        }
      },
      async delete(key) {
        return opKvDelete(namespace, key);
      },
      async list(options) {
        try {
          console.log("[KV] List " + namespace + " with options:", options);
          const record = await opKvList(namespace, options);
          console.log("[KV] List " + namespace + " raw result:", JSON.stringify(record));
          const info = record.result_info;
          const formatted = {
            keys: record.result ? record.result : [],
            list_complete: !info || !info.cursor,
            cursor: info && info.cursor ? info.cursor : null,
          };
          console.log("[KV] List " + namespace + " formatted result:", JSON.stringify(formatted));
          return formatted;
        } catch (e) {
          console.error("[KV] List error for " + namespace + ":", e);
          throw e;
        }
      },
    };
  }
  vars.KV = new Proxy(
    {},
    {
      get(_target, prop) {
        console.log("[Platform] KV Proxy accessed for namespace: " + String(prop));
        if (typeof prop !== "string") return undefined;
        return binding(prop);
      },
    },
  );
  platform.kv = {
    async get(namespace, key) {
      return opKvGet(namespace, key);
    },
    async put(namespace, key, value, ttl) {
      return opKvPut(namespace, key, value, ttl);
    },
    async delete(namespace, key) {
      return opKvDelete(namespace, key);
    },
    async list(namespace, options = {}) {
      return opKvList(namespace, options);
    },
  };

  // 6. Documents.
  const database = {
    async find(collection, filter, options = {}) {
      return opDbFind(collection, filter, options);
    },
    async findOne(collection, filter) {
      return opDbFindOne(collection, filter);
    },
    async insertOne(collection, document) {
      return opDbInsertOne(collection, document);
    },
    async updateOne(collection, filter, update) {
      return opDbUpdateOne(collection, filter, update);
    },
    async deleteOne(collection, filter) {
      return opDbDeleteOne(collection, filter);
    },
  };
  platform.database = database;
  platform.db = database;
  vars.DB = database;

  // 7. Object storage.
  const SLICE = 524288;
  const MAX_IN_FLIGHT = 8;
  const hasBlob = () => typeof globalThis.Blob === "function";

  // Base64 text and byte views go to the op as they are: it weighs them against the tenant's
  // limit before copying anything out of the heap.
  function putBytes(data) {
    if (typeof data === "string" || data instanceof Uint8Array) return data;
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    throw new Error("Invalid data type for storage.put");
  }

  async function chunkBytes(chunk) {
    if (chunk instanceof Uint8Array) return chunk;
    if (chunk instanceof ArrayBuffer) return new Uint8Array(chunk);
    if (typeof chunk === "string") return new TextEncoder().encode(chunk);
    if (hasBlob() && chunk instanceof globalThis.Blob) {
      return new Uint8Array(await chunk.arrayBuffer());
    }
    throw new Error("Unsupported chunk type for putStream");
  }

  // Writes of one upload: at most MAX_IN_FLIGHT unsettled at once (a write settles once its
  // chunk is queued, so a slow store slows the source down); the first failure ends the upload.
  function writer(id) {
    const pending = new Set();
    let failure = null;
    return {
      async write(chunk) {
        if (failure) throw failure.error;
        const bytes = await chunkBytes(chunk);
        if (bytes.length === 0) return;
        const p = opStreamWrite(id, bytes).then(
          () => {
            pending.delete(p);
          },
          (error) => {
            pending.delete(p);
            if (!failure) failure = { error };
          },
        );
        pending.add(p);
        while (pending.size >= MAX_IN_FLIGHT && !failure) await Promise.race(pending);
        if (failure) throw failure.error;
      },
      async drain() {
        await Promise.all(pending);
        if (failure) throw failure.error;
      },
    };
  }

  async function feed(source, w) {
    if (typeof ReadableStream === "function" && source instanceof ReadableStream) {
      const reader = source.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        await w.write(value);
      }
    } else if (hasBlob() && source instanceof globalThis.Blob) {
      for (let offset = 0; offset < source.size; offset += SLICE) {
        await w.write(new Uint8Array(await source.slice(offset, offset + SLICE).arrayBuffer()));
      }
    } else if (source != null && typeof Object(source)[Symbol.asyncIterator] === "function") {
      for await (const item of source) await w.write(item);
    } else if (Array.isArray(source)) {
      for (const item of source) await w.write(item);
    } else {
      throw new Error("Unsupported source type for putStream");
    }
  }

  const storage = {
    async generateUploadUrl(key, contentType, options = {}) {
      return opUploadUrl(key, contentType, options.sizeLimit ? options.sizeLimit : 10485760);
    },
    async generateDownloadUrl(key, options = {}) {
      return opDownloadUrl(key, options.expiresIn ? options.expiresIn : 3600);
    },
    async get(key) {
      return opStorageGet(key);
    },
    async put(key, data, metadata) {
      return opStoragePut(key, putBytes(data), metadata);
    },
    async delete(key) {
      return opStorageDelete(key);
    },
    async list(options = {}) {
      return opStorageList(options.prefix ? options.prefix : "", options.limit ? options.limit : 100);
    },
    async getMetadata(key) {
      return opStorageGetMetadata(key);
    },
    // A failed upload is released with abort set: the store keeps nothing of it.
    async putStream(key, source, metadata) {
      const id = await opStreamInit(key, metadata ? metadata : {});
      try {
        const w = writer(id);
        await feed(source, w);
        await w.drain();
      } catch (e) {
        try {
          await opStreamFinish(id, true);
        } catch (_) {
          // the upload is gone either way
        }
        throw e;
      }
      await opStreamFinish(id);
    },
  };
  platform.storage = storage;
  vars.STORAGE = storage;

  // 8. Which ops the table holds.
  try {
    if (typeof ops.op_kv_get === "function") startupLine("[Platform] KV ops are available");
    else console.error("[Platform] ERROR: KV ops are not defined!");
    if (typeof ops.op_db_find === "function") startupLine("[Platform] DB ops are available");
    else console.error("[Platform] ERROR: DB ops are not defined!");
    if (typeof ops.op_storage_generate_upload_url === "function") {
      startupLine("[Platform] Storage ops are available");
    } else {
      console.error("[Platform] ERROR: Storage ops are not defined!");
    }
  } catch (e) {
    console.error("[Platform] Error checking ops:", e);
  }
  startupLine("[Platform] APIs initialized - KV namespaces available via platform.env.KV.{namespace}");
})();
