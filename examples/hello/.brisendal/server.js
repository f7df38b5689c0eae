// Server bundle of the hello example: a classic script that defines handleRequest(request). The
// preview answers the prerendered page and the static assets itself; every other path runs here,
// in a fresh isolate per request.
//   GET /stream   a plain-text body written in five chunks, 100 ms apart
//   GET /visits   a visit counter kept in the key-value store: {"visits": n}
//   anything else 404

const encoder = new TextEncoder();
const CHUNKS = 5;

function text(body, status = 200, headers = {}) {
  return new Response(body, {
    status,
    headers: { 'content-type': 'text/plain; charset=utf-8', ...headers },
  });
}

function stream() {
  const body = new ReadableStream({
    async start(controller) {
      for (let i = 1; i <= CHUNKS; i++) {
        if (i > 1) await new Promise((resolve) => setTimeout(resolve, 100));
        controller.enqueue(encoder.encode(`chunk ${i} of ${CHUNKS}\n`));
      }
      controller.close();
    },
  });
  return new Response(body, {
    headers: { 'content-type': 'text/plain; charset=utf-8', 'cache-control': 'no-store' },
  });
}

// Two requests at the same moment may both read n and both write n + 1: the store has no
// atomic increment, and a demo counter can live with that.
async function visits() {
  const previous = await platform.kv.get('hello', 'visits');
  const count = (Number.isInteger(previous) ? previous : 0) + 1;
  await platform.kv.put('hello', 'visits', count);
  return Response.json({ visits: count }, { headers: { 'cache-control': 'no-store' } });
}

const routes = new Map([
  ['/stream', stream],
  ['/visits', visits],
]);

async function handleRequest(request) {
  const route = routes.get(new URL(request.url).pathname);
  if (!route) return text('Not Found\n', 404);
  if (request.method !== 'GET' && request.method !== 'HEAD') {
    return text('Method Not Allowed\n', 405, { allow: 'GET, HEAD' });
  }
  return route(request);
}
