// URL and URLSearchParams over op_url_parse: the component record, relative resolution with
// location and explicit bases, the setters, linked searchParams, parameter parsing and
// serialisation, and the URIError texts of refused URLs.
function check(cond, what) {
  if (!cond) throw new Error("check failed: " + what);
}
function eq(actual, expected, what) {
  check(actual === expected, what + ": got " + JSON.stringify(actual) + ", expected " +
        JSON.stringify(expected));
}
function throwsUri(fn, message, what) {
  try {
    fn();
  } catch (e) {
    check(e instanceof URIError, what + ": URIError expected, got " + e);
    eq(e.message, message, what + " message");
    check(!("code" in e), what + ": no code on a URIError");
    return;
  }
  throw new Error(what + ": no error, expected '" + message + "'");
}
function parts(u) {
  return [u.href, u.protocol, u.hostname, u.port, u.pathname, u.search, u.hash, u.host, u.origin];
}

const savedLocation = globalThis.location;
delete globalThis.location;

// The op itself: record keys in order, argument conversions, error class.
const opUrlParse = globalThis.Brisendal.core.ops.op_url_parse;
eq(Object.keys(opUrlParse("http://h/")).join(","),
   "href,protocol,hostname,port,pathname,search,hash,host,origin", "record keys");
throwsUri(() => opUrlParse("x"), "relative URL without a base", "op without base");
throwsUri(() => opUrlParse(42), "relative URL without a base", "non-string url is empty");
eq(opUrlParse("y", "http://h/a/").href, "http://h/a/y", "string base");
eq(opUrlParse("http://h/", undefined).href, "http://h/", "undefined base is none");
throwsUri(() => opUrlParse("http://h/", 7), "relative URL without a base", "non-string base is empty");
eq(opUrlParse("http://h/\ud800").pathname, "/%EF%BF%BD", "lone surrogate becomes U+FFFD");

// Component table.
const table = [
  ["https://example.com:443/a?b#c", null,
   ["https://example.com/a?b#c", "https:", "example.com", "", "/a", "?b", "#c", "example.com",
    "https://example.com"]],
  ["http://h:8080/", null, ["http://h:8080/", "http:", "h", "8080", "/", "", "", "h:8080", "http://h:8080"]],
  ["http://h/x?", null, ["http://h/x?", "http:", "h", "", "/x", "?", "", "h", "http://h"]],
  ["http://h/x#", null, ["http://h/x#", "http:", "h", "", "/x", "", "#", "h", "http://h"]],
  ["http://0x7f.1/", null, ["http://127.0.0.1/", "http:", "127.0.0.1", "", "/", "", "", "127.0.0.1",
                            "http://127.0.0.1"]],
  ["http://[2001:db8:0:0:1:0:0:1]:81/", null,
   ["http://[2001:db8::1:0:0:1]:81/", "http:", "[2001:db8::1:0:0:1]", "81", "/", "", "",
    "[2001:db8::1:0:0:1]:81", "http://[2001:db8::1:0:0:1]:81"]],
  ["http://B\u00fccher.example/", null,
   ["http://xn--bcher-kva.example/", "http:", "xn--bcher-kva.example", "", "/", "", "",
    "xn--bcher-kva.example", "http://xn--bcher-kva.example"]],
  ["http:\\\\h\\a\\b", null, ["http://h/a/b", "http:", "h", "", "/a/b", "", "", "h", "http://h"]],
  ["http://h/a b?c d#e f", null,
   ["http://h/a%20b?c%20d#e%20f", "http:", "h", "", "/a%20b", "?c%20d", "#e%20f", "h", "http://h"]],
  ["mailto:someone@example.com", null,
   ["mailto:someone@example.com", "mailto:", "", "", "someone@example.com", "", "", "", "mailto://"]],
  ["data:text/plain,hi there", null,
   ["data:text/plain,hi there", "data:", "", "", "text/plain,hi there", "", "", "", "data://"]],
  ["../c?d", "http://h/a/b/", ["http://h/a/c?d", "http:", "h", "", "/a/c", "?d", "", "h", "http://h"]],
];
for (const [input, base, expected] of table) {
  const u = base === null ? new URL(input) : new URL(input, base);
  eq(JSON.stringify(parts(u)), JSON.stringify(expected), "components of " + input);
}

// Relative URLs: no base, location, explicit base, scheme-looking strings, bad bases.
throwsUri(() => new URL("/path"), "relative URL without a base", "relative without location");
globalThis.location = { href: "http://loc.example:3000/app/page?x=1" };
eq(new URL("/path").href, "http://loc.example:3000/path", "resolved against location");
eq(new URL("other").href, "http://loc.example:3000/app/other", "relative path against location");
eq(new URL("/p", "https://base.example/").href, "https://base.example/p", "explicit base wins");
eq(new URL("localhost:3000").protocol, "localhost:", "localhost:3000 has a scheme");
eq(new URL("localhost:3000").href, "localhost:3000", "localhost:3000 parsed alone");
throwsUri(() => new URL("http://ok.example/", "not a url"), "relative URL without a base",
          "bad base throws for an absolute url");
throwsUri(() => new URL("x", "mailto:a@b"), "relative URL with a cannot-be-a-base base",
          "opaque base");
globalThis.location = { href: "" };
throwsUri(() => new URL("/p"), "relative URL without a base", "empty location href is ignored");
delete globalThis.location;

// Error table.
const errors = [
  ["http://", "empty host"],
  ["http://user@/", "empty host"],
  ["http://\u00ad/", "invalid international domain name"],
  ["http://h:65536/", "invalid port number"],
  ["http://h:1a/", "invalid port number"],
  ["http://1.2.3.256/", "invalid IPv4 address"],
  ["http://1.2.3.4.5/", "invalid IPv4 address"],
  ["http://[::1/", "invalid IPv6 address"],
  ["http://[1::2::3]/", "invalid IPv6 address"],
  ["http://a b/", "invalid domain character"],
  ["http://a<b/", "invalid domain character"],
  ["x", "relative URL without a base"],
];
for (const [input, message] of errors) throwsUri(() => new URL(input), message, input);

// Malformed inputs only ever raise URIError (never another class, never a crash).
const junk = ["", " ", ":", "::", "[", "http://[", "http://[::", "http://%", "http://%%30/",
              "http://xn--", "http://\u0000/", "\u0000", "\ud800", "file://\u00ad/", "a:\\\\",
              "http://" + "9".repeat(400), "http://h:" + "9".repeat(50), "//", "?#", "\\\\"];
for (const input of junk) {
  try {
    new URL(input);
  } catch (e) {
    check(e instanceof URIError, "junk " + JSON.stringify(input) + " threw " + e);
  }
}

// A URL from another URL parses its href; JSON shows the internal properties.
const first = new URL("http://h/a?b#c");
eq(new URL(first).href, "http://h/a?b#c", "URL from URL");
eq(String(first), "http://h/a?b#c", "toString");
const json = JSON.parse(JSON.stringify(first));
eq(json._href, "http://h/a?b#c", "JSON _href");
eq(json._origin, "http://h", "JSON _origin");
check(json.href === undefined && json.toJSON === undefined, "no href/toJSON in JSON");
check(first.username === undefined && first.password === undefined, "no username/password");
eq(Object.getOwnPropertyNames(URL).filter((n) => !["length", "name", "prototype"].includes(n)).length,
   0, "no static members");

// Getters without setters leave the URL unchanged.
const fixed = new URL("http://h/");
try {
  fixed.href = "http://other/";
} catch (_) {}
eq(fixed.href, "http://h/", "href has no setter");

// Setters.
const s1 = new URL("http://h/p?s#f");
s1.pathname = "x";
eq(s1.href, "http://h/x?s#f", "pathname setter keeps search and hash");
eq(s1.pathname, "/x", "pathname after setter");
s1.hash = "";
eq(s1.href, "http://h/x?s", "empty hash removes the fragment");
s1.hash = "top";
eq(s1.hash, "#top", "hash setter prefixes #");
s1.search = "a=1";
eq(s1.href, "http://h/x?a=1#top", "search setter");
eq(s1.search, "?a=1", "search after setter");
s1.search = "";
eq(s1.href, "http://h/x#top", "empty search removes the query");
s1.pathname = "";
eq(s1.pathname, "/", "falsy pathname gives /");

// Linked searchParams.
const s2 = new URL("http://h/x");
const sp = s2.searchParams;
sp.append("q", "a b");
eq(s2.search, "?q=a+b", "append writes search");
eq(s2.href, "http://h/x?q=a+b", "append writes href");
check(s2.searchParams === sp, "same searchParams object");
sp.set("q", "c");
eq(s2.href, "http://h/x?q=c", "set writes search");
sp.delete("q");
eq(s2.href, "http://h/x", "deleting the last parameter removes ?");
eq(s2.search, "", "search empty after delete");
const s3 = new URL("http://h/?a=1");
const cached = s3.searchParams;
s3.search = "b=2";
check(s3.searchParams === cached && cached.get("a") === "1" && !cached.has("b"),
      "search setter leaves cached params");
s3.hash = "h";
check(s3.searchParams !== cached && s3.searchParams.get("b") === "2", "re-parse drops the cache");

// URLSearchParams parsing.
const p = new URLSearchParams("a=1&b=2&a=3");
eq(JSON.stringify([...p]), '[["a","1"],["a","3"],["b","2"]]', "iteration order");
eq(JSON.stringify([...p.keys()]), '["a","b"]', "keys once each");
eq(JSON.stringify([...p.values()]), '["1","3","2"]', "values");
eq(p.get("a"), "1", "get first");
eq(p.get("zz"), null, "get missing");
eq(JSON.stringify(p.getAll("a")), '["1","3"]', "getAll");
p.set("a", "9");
eq(p.toString(), "a=9&b=2", "set keeps place");
const seen = [];
p.forEach((v, n, o) => seen.push(n + "=" + v + (o === p ? "" : "!")));
eq(seen.join("&"), "a=9&b=2", "forEach");
throwsUri(() => new URLSearchParams("q=%zz"), "URI malformed", "%zz");
eq(new URLSearchParams("q=a+b%2B").get("q"), "a b+", "plus and %2B");
eq(new URLSearchParams("?x=1&&y&=z").toString(), "x=1&y=&=z", "leading ?, empty pieces, no =");
eq(new URLSearchParams({ a: 1, b: "x" }).toString(), "a=1&b=x", "from object");
eq(new URLSearchParams(["p", "q"]).toString(), "0=p&1=q", "from array");
eq(new URLSearchParams(p).toString(), "a=9&b=2", "from URLSearchParams");
eq(new URLSearchParams().toString(), "", "empty");
eq(new URLSearchParams(5).toString(), "", "number init is empty");

// Serialisation.
const ser = new URLSearchParams();
ser.append("v", "a b&c/\u00e9");
eq(ser.toString(), "v=a+b%26c%2F%C3%A9", "serialisation");
ser.set("v", "!'()*~-_.");
eq(ser.toString(), "v=!'()*~-_.", "unreserved stay");

if (savedLocation !== undefined) globalThis.location = savedLocation;
console.log("url_test: passed");
