// Buffered request driver. Compiled once per worker; its value is a function called per request
// with the request JSON text (never pasted into source text). It starts the request in
// globalThis.__currentPromise and leaves the whole response as JSON text in
// globalThis.__lastResponse. Log lines show no bodies, cookies or credential header values.
(function () {
  const credentialHeaders = ["authorization", "cookie", "set-cookie", "proxy-authorization"];
  const redacted = (name, value) =>
    credentialHeaders.includes(String(name).toLowerCase()) ? "[redacted]" : value;
  const withoutQuery = (url) => String(url).split(/[?#]/)[0];
  const bodyNote = (body) =>
    body === undefined || body === null ? body : "[" + typeof body + " body not shown]";

  // What may be logged of a request: method, URL without query, redacted headers, no body.
  function shown(request) {
    if (request === null || typeof request !== "object") return request;
    const headers = {};
    const source = request.headers && typeof request.headers === "object" ? request.headers : {};
    for (const name of Object.keys(source)) headers[name] = redacted(name, source[name]);
    const out = { method: request.method, url: withoutQuery(request.url), headers };
    if ("body" in request) out.body = bodyNote(request.body);
    if ("raw_body" in request) out.raw_body = bodyNote(request.raw_body);
    return out;
  }

  function setLocation(url) {
    globalThis.location = {
      href: url.href,
      protocol: url.protocol,
      host: url.host,
      hostname: url.hostname,
      port: url.port,
      pathname: url.pathname,
      search: url.search,
      hash: url.hash,
      origin: url.origin,
      toString() {
        return this.href;
      },
    };
  }

  function locate(request) {
    const headers = request.headers || {};
    let url = null;
    try {
      url = new URL(request.url);
    } catch (_) {}
    if (url) {
      setLocation(url);
      console.log("✓ Set global location object:", url.origin);
      return;
    }
    console.log("Request URL is not absolute, constructing from parts");
    const env = globalThis.platform && globalThis.platform.env;
    let base;
    if (env && env.ORIGIN) {
      base = env.ORIGIN;
      console.log("Using ORIGIN from environment:", base);
    } else {
      base = (headers["x-forwarded-proto"] || "https") + "://" +
        (headers.host || headers["x-forwarded-host"] || "localhost");
      console.log("Falling back to header-based URL:", base);
    }
    const resolved = new URL(request.url, base);
    setLocation(resolved);
    console.log("✓ Set global location object with constructed URL:", resolved.origin);
  }

  function makeRequest(request) {
    const init = { method: request.method, headers: request.headers };
    if (request.raw_body !== undefined && request.raw_body !== null) {
      console.log("Found raw_body, size:", request.raw_body.byteLength ?? request.raw_body.length, "bytes");
      try {
        const bytes = new Uint8Array(request.raw_body);
        console.log("Converted to Uint8Array, size:", bytes.length);
        const made = new Request(request.url, { ...init, body: bytes });
        console.log("✓ Created proper Request with raw body, hasBody=", made.body !== null);
        return made;
      } catch (e) {
        console.error("Failed to create Request with raw body:", e);
        return request;
      }
    }
    if (request.body) {
      const isString = typeof request.body === "string";
      try {
        const made = new Request(request.url, {
          ...init,
          body: isString ? request.body : JSON.stringify(request.body),
        });
        console.log(isString ? "✓ Created Request with string body" : "✓ Created Request with JSON body");
        return made;
      } catch (e) {
        console.error(isString ? "Failed to create Request with string body:"
          : "Failed to create Request with JSON body:", e);
        return request;
      }
    }
    try {
      const made = new Request(request.url, init);
      console.log("✓ Created Request without body");
      return made;
    } catch (e) {
      console.error("Failed to create Request without body:", e);
      return request;
    }
  }

  // Every header as a [name, value] pair; each set-cookie value keeps its own pair.
  function headerPairs(headers) {
    const out = [];
    headers.forEach((value, name) => {
      if (String(name).toLowerCase() !== "set-cookie") out.push([name, value]);
    });
    if (typeof headers.getSetCookie === "function") {
      for (const c of headers.getSetCookie()) out.push(["set-cookie", c]);
    }
    return out;
  }

  async function normalise(result) {
    if (!(result instanceof Response)) return result;
    const headers = headerPairs(result.headers);
    const contentType = result.headers.get("content-type");
    // The body is read once: as text, then re-serialised compactly when it is JSON.
    let body = await result.text();
    if (contentType && contentType.includes("application/json")) {
      if (body === "") body = "null";
      else {
        try {
          body = JSON.stringify(JSON.parse(body));
        } catch (_) {}
      }
    }
    return { status: result.status, statusText: result.statusText, headers, body };
  }

  const headerCount = (h) => (h && typeof h === "object" ? Object.keys(h).length : 0);
  const bodyLength = (b) => (b === undefined || b === null ? 0 : b.length || 0);

  async function run(requestJson, rawBody) {
    let request;
    try {
      console.log("=== INSIDE PROMISE ===");
      request = JSON.parse(requestJson);
      if (rawBody !== undefined) request.raw_body = rawBody;
      console.log("Request JSON:", JSON.stringify(shown(request)));
      console.log("Parsed request object:", shown(request));
      // Location first, so a relative request URL resolves against this request's origin.
      locate(request);
      const finalRequest = makeRequest(request);
      console.log("Checking handleRequest function...");
      console.log("Type of globalThis.__handleRequest:", typeof globalThis.__handleRequest);
      if (typeof globalThis.__handleRequest !== "function") {
        console.error("ERROR: handleRequest is not a function!");
        throw new Error("handleRequest is not a function in global scope");
      }
      console.log("✓ handleRequest is available");
      console.log("About to call handleRequest with:", {
        method: finalRequest.method || request.method,
        url: withoutQuery(finalRequest.url || request.url),
      });
      if (finalRequest.body) console.log("Request has body, type:", typeof finalRequest.body);
      const result = await globalThis.__handleRequest(finalRequest);
      console.log("✓ HandleRequest completed successfully");
      console.log("Response type:", typeof result);
      console.log("Response instanceof Response:", result instanceof Response);
      if (result === undefined || result === null) throw new Error("handleRequest returned no response");
      if (typeof result === "object") {
        console.log("Response keys:", Object.keys(result));
        if (result.status) console.log("Response status:", result.status);
      }
      const response = await normalise(result);
      if (response && response.status >= 400) {
        console.error("=== RESPONSE ERROR ===");
        console.error("Status:", response.status);
        console.error("Headers:", JSON.stringify(response.headers));
        console.error("Body:", bodyNote(response.body));
        console.error("====================");
      } else {
        console.log("=== SUCCESSFUL RESPONSE ===");
        console.log("Status:", response && response.status);
        console.log("Headers count:", headerCount(response && response.headers));
        console.log("Body length:", bodyLength(response && response.body));
        console.log("========================");
      }
      console.log("Setting globalThis.__lastResponse...");
      const text = JSON.stringify(response);
      globalThis.__lastResponse = text;
      console.log("✓ Response set successfully");
      return text;
    } catch (error) {
      const message = error && error.message ? error.message : String(error);
      const stack = error && error.stack ? error.stack : undefined;
      const ctor = error && error.constructor && error.constructor.name ? error.constructor.name : "unknown";
      console.error("=== ERROR IN REQUEST EXECUTION ===");
      console.error("Error message:", error && error.message ? error.message : error);
      console.error("Error stack:", stack || "No stack trace");
      console.error("Error type:", typeof error);
      console.error("Error constructor:", ctor);
      console.error("Error string:", String(error));
      let own = "{}";
      try {
        own = JSON.stringify(error, error && typeof error === "object" ? Object.getOwnPropertyNames(error) : undefined, 2);
      } catch (_) {}
      console.error("Error JSON:", own);
      console.error("Request that failed:", JSON.stringify(shown(request), null, 2));
      console.error("Available globals:", Object.getOwnPropertyNames(globalThis).filter((n) => n.startsWith("__")).join(", "));
      console.error("=================================");
      const text = JSON.stringify({
        status: 500,
        headers: { "content-type": "application/json" },
        body: JSON.stringify({
          error: "Internal Server Error",
          message,
          stack: stack || "No stack trace available",
          details: {
            errorType: typeof error,
            errorConstructor: ctor,
            request: {
              method: request && request.method,
              url: request && request.url,
              hasHeaders: !!(request && request.headers),
            },
          },
        }),
      });
      globalThis.__lastResponse = text;
      return text;
    }
  }

  // rawBody: the body's bytes as an ArrayBuffer (not copied), or undefined.
  return function (requestJson, _streamId, rawBody) {
    console.log("=== WORKER TEMPLATE START ===");
    console.log("About to setup promise");
    globalThis.__currentPromise = run(requestJson, rawBody);
  };
})()
