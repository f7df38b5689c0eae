// Times Node's WHATWG `URL` over the URL mix given as argv[2] (one URL per line); prints the mean
// nanoseconds per URL. Used by url_parse_bench for its ratio against the native parser. Each URL's
// nine components are read, as the native side produces all of them.
'use strict';
const lines = require('fs').readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l);
let sink = 0;
const run = (rounds) => {
  for (let r = 0; r < rounds; r++) {
    for (const l of lines) {
      const u = new URL(l);
      sink += u.href.length + u.protocol.length + u.hostname.length + u.port.length +
              u.pathname.length + u.search.length + u.hash.length + u.host.length +
              u.origin.length;
    }
  }
};
run(2000);
const rounds = 20000;
const start = process.hrtime.bigint();
run(rounds);
const ns = Number(process.hrtime.bigint() - start) / (rounds * lines.length);
process.stdout.write(ns.toFixed(2) + '\n');
if (sink === 0) process.stderr.write('unreachable\n');
