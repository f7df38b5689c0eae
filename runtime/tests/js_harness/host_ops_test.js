// Runs through js_harness: the op table is reachable and async ops settle before the harness ends.
const ops = Brisendal.core.ops;
if (typeof ops !== "object") throw new Error("no op table");
Promise.resolve()
  .then(() => ops.op_env_get_all())
  .then((env) => {
    if (env.HARNESS !== "1") throw new Error("environment not seen: " + JSON.stringify(env));
    console.log("host_ops_test: passed");
  });
