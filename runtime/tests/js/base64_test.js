// btoa / atob over the strict native base64.
function check(cond, what) {
  if (!cond) throw new Error("check failed: " + what);
}
function throwsEinval(fn, message) {
  try {
    fn();
  } catch (e) {
    check(e instanceof TypeError, "TypeError expected, got " + e);
    check(e.code === "EINVAL", "code EINVAL expected on " + e.message);
    check(e.message === message, "message '" + e.message + "' expected '" + message + "'");
    return;
  }
  throw new Error("no error for expected '" + message + "'");
}

const okCases = [
  ["abc", "YWJj"],
  ["a", "YQ=="],
  ["ab", "YWI="],
  ["\u00ff", "/w=="],
  ["", ""],
  ["\u0000\u0080\u00fe", "AID+"],
];
for (const [plain, encoded] of okCases) {
  check(btoa(plain) === encoded, "btoa " + JSON.stringify(plain) + " gave " + btoa(plain));
  check(atob(encoded) === plain, "atob " + encoded);
}
check(btoa(12) === "MTI=", "btoa converts with String");
throwsEinval(() => btoa("\u20ac"), "Invalid character for btoa: code point 8364");
throwsEinval(() => btoa("a\ud83d\ude00"), "Invalid character for btoa: code point 128512");
throwsEinval(() => btoa("\ud800"), "Invalid character for btoa: code point 65533");

const errorCases = [
  ["YQ", "Invalid base64 input: Invalid padding"],
  ["YW Jj", "Invalid base64 input: Invalid symbol 32, offset 2."],
  ["YR==", "Invalid base64 input: Invalid last symbol 82, offset 1."],
  ["YWJj\n", "Invalid base64 input: Invalid symbol 10, offset 4."],
  ["YWJ=YWJj", "Invalid base64 input: Invalid symbol 61, offset 3."],
  ["YWJjZ", "Invalid base64 input: Invalid input length: 5"],
  ["\u00e9QQ=", "Invalid base64 input: Invalid symbol 195, offset 0."],
];
for (const [input, message] of errorCases) throwsEinval(() => atob(input), message);

// Every byte value survives a round trip.
let bytes = "";
for (let i = 0; i < 256; i++) bytes += String.fromCharCode(i);
check(atob(btoa(bytes)) === bytes, "all bytes round trip");
console.log("base64_test: passed");
