// The fixture project's "dev" script: a node process under "npm run dev" (a grandchild of the
// dashboard) that prints lines on both streams, writes its pid to $STUB_RECORD_DIR/node.pid and
// stays until it gets SIGTERM.
const fs = require("fs");
const dir = process.env.STUB_RECORD_DIR;
console.log("\u001b[36mVITE\u001b[0m dev server running");
console.log("warning: fixture warns");
console.error("fixture stderr line");
if (dir) {
  fs.appendFileSync(`${dir}/node.events`, `start ${process.pid}\n`);
  fs.writeFileSync(`${dir}/node.force_color`, `${process.env.FORCE_COLOR ?? "unset"}\n`);
  fs.writeFileSync(`${dir}/node.pid`, `${process.pid}\n`);
}
process.on("SIGTERM", () => {
  if (dir) fs.appendFileSync(`${dir}/node.events`, `term ${process.pid}\n`);
  process.exit(0);
});
setInterval(() => {}, 1000);
