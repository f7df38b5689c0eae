// "web_apis_init.js": builds the web-platform globals of an isolate (console, TextEncoder,
// TextDecoder, atob, btoa, the stream classes, setTimeout/clearTimeout, URL, URLSearchParams,
// Headers, Blob, File, Response, FormData, Request, fetch, crypto) on top of the web ops.
//
// How the script is put together: the embedded script "web_apis_init.js" is assembled at build
// time (runtime/js/assemble_web_apis.cmake, wired in runtime/CMakeLists.txt) from
//   1. every file runtime/js/web_apis/NN_<area>.js, in file-name order (the two-digit prefix
//      fixes the order: 10 console/text/base64, 20 streams/timers, 25 url, 40 HTTP message
//      objects, 70 fetch, 80 crypto), each preceded by a "// ---- <file>" line;
//   2. then this file, whose last statement prints the completion line.
// Rules for a part: it is one self-contained IIFE (`(function () { "use strict"; ... })();`)
// that declares nothing at the top level and publishes its API only by assigning properties
// of globalThis; it reaches native code only through globalThis.Brisendal.core.ops, capturing
// the op functions it needs when it runs; it may use the globals of earlier parts at load time
// and those of any part inside functions called later. A new part is picked up when CMake
// re-runs its glob (any build after the file is added).
//
// The script runs once per isolate created without a snapshot, and once while a startup
// snapshot is built (isolates made from the snapshot start with the globals in place).
// The line goes to the host's log (debug level), not to the application's console.
globalThis.Brisendal.core.ops.op_runtime_debug("Web APIs initialized successfully");
