
                const __startupLine = (globalThis.Brisendal && globalThis.Brisendal.core.ops.op_runtime_debug) || function () {};
                __startupLine("Checking for handleRequest, type: " + typeof handleRequest);
                if (typeof handleRequest !== "function") {
                    console.error("handleRequest is not a function!");
                    console.error("Available in scope:", Object.keys(this || {}).join(", "));
                    throw new Error("Bundle must export a handleRequest function");
                }
                globalThis.__handleRequest = handleRequest;
                __startupLine("Successfully stored handleRequest globally");
                globalThis.__executeRequest = async function (requestJson) {
                    try {
                        const response = await handleRequest(JSON.parse(requestJson));
                        if (response instanceof Response) {
                            const headers = {};
                            response.headers.forEach((value, name) => { headers[name] = value; });
                            const contentType = response.headers.get("content-type");
                            // The body can be read once: take the text, then try it as JSON.
                            let body = await response.text();
                            if (contentType && contentType.includes("application/json")) {
                                try { body = JSON.stringify(JSON.parse(body)); } catch (_) {}
                            }
                            return JSON.stringify({
                                status: response.status,
                                statusText: response.statusText,
                                headers,
                                body,
                            });
                        }
                        return JSON.stringify(response);
                    } catch (error) {
                        console.error("Error in handleRequest:", error && error.message ? error.message : error);
                        console.error("Error stack:", error && error.stack ? error.stack : "No stack trace");
                        return JSON.stringify({
                            status: 500,
                            headers: {},
                            body: "Internal Server Error: " + (error && error.message ? error.message : String(error)),
                        });
                    }
                };
            })();
