async function handleRequest(req) {
  const enc = new TextEncoder();
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const body = await req.text();
  return new Response(new ReadableStream({async start(c) {
    c.enqueue(enc.encode('chunk-1 ' + req.method + ' ' + new URL(req.url).pathname + '\n')); await sleep(10);
    c.enqueue(enc.encode('chunk-2 ' + body + '\n')); await sleep(10);
    c.enqueue(enc.encode('chunk-3 ' + platform.env.HARNESS + '\n')); c.close();
  }}), {status: 201, headers: [['content-type', 'text/plain'], ['set-cookie', 'a=1'], ['set-cookie', 'b=2']]});
}
