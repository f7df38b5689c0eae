// setTimeout / clearTimeout: real delays on the isolate's scheduler, ids from 1.
function check(cond, what) {
  if (!cond) throw new Error("check failed: " + what);
}
function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

const order = [];
const first = setTimeout(() => order.push("30"), 30);
check(first === 1, "the first timer of an isolate has id 1, got " + first);
check(setTimeout(() => order.push("10"), 10) === 2, "the next id is 2");
setTimeout(() => order.push("20"), 20);
setTimeout(() => order.push("0a"));
setTimeout(() => order.push("0b"), 0);
const cancelled = setTimeout(() => order.push("cancelled"), 5);
clearTimeout(cancelled);
clearTimeout(9999);
let ranSync = false;
setTimeout(() => {
  ranSync = true;
}, 0);
check(!ranSync, "a callback never runs inside setTimeout");

(async () => {
  // A timer does not run on the next microtask: it waits for the event loop.
  await null;
  await null;
  check(order.length === 0, "no timer ran before the event loop turned");

  await sleep(60);
  check(order.join(",") === "0a,0b,10,20,30", "delay order: " + order.join(","));

  // The delay is honoured (at least the requested time passes).
  const t0 = Date.now();
  await sleep(25);
  check(Date.now() - t0 >= 24, "waited " + (Date.now() - t0) + " ms");

  // A polling loop rearming itself ends.
  let rounds = 0;
  await new Promise((resolve) => {
    function poll() {
      rounds++;
      if (rounds === 20) resolve();
      else setTimeout(poll, 10);
    }
    setTimeout(poll, 10);
  });
  check(rounds === 20, "20 rounds");

  // clearTimeout from inside another callback, before the target is due.
  let late = false;
  const target = setTimeout(() => {
    late = true;
  }, 30);
  setTimeout(() => clearTimeout(target), 5);
  await sleep(50);
  check(!late, "cleared timer did not run");
  console.log("timers_test: passed");
})();
