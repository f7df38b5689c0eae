// URL parser: the committed fixture table (generated with a WHATWG implementation), the error
// message table, hand-picked cases, and a deterministic robustness sweep over mutated inputs.
#include "runtime/ops/web_apis/url_parser.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace {

using runtime::ops::web_apis::url_parser::parse;
using runtime::ops::web_apis::url_parser::parse_components;
using runtime::ops::web_apis::url_parser::UrlComponents;
using runtime::ops::web_apis::url_parser::Url;
using runtime::ops::web_apis::url_parser::UrlError;

// Runs strings through the URL parser and checks the resulting components, the error messages, or
// that a serialised URL parses back to itself. The table tests call parse_components, which yields
// a flat record of strings, and render actual and expected records through one helper so that a
// single comparison covers them. The size check and the mutation sweep call parse, whose result
// can serve as the base of a later parse and gives its serialisation through href(). A base is
// optional throughout, and the tables write a null pointer for none.
std::optional<std::string_view> opt(const char* base) {
  return base ? std::optional<std::string_view>(base) : std::nullopt;
}

// Puts all nine fields in one line, so one failed comparison shows both records whole and not just
// the field that differs.
std::string describe(const UrlComponents& c) {
  std::ostringstream os;
  os << "href=" << c.href << " protocol=" << c.protocol << " hostname=" << c.hostname
     << " port=" << c.port << " pathname=" << c.pathname << " search=" << c.search
     << " hash=" << c.hash << " host=" << c.host << " origin=" << c.origin;
  return os.str();
}

TEST(UrlParser, FixtureTable) {
  std::ifstream file(URL_FIXTURES_PATH);
  // Stops with the path in the message; parsing a stream that did not open would throw instead.
  ASSERT_TRUE(file) << "cannot open " << URL_FIXTURES_PATH;
  const auto cases = nlohmann::ordered_json::parse(file);
  ASSERT_TRUE(cases.is_array());
  // Each record holds "input", a "base" that is a string or null, and either a "failure" key or
  // all nine component strings. Access through [] on a const JSON value does not handle a missing
  // key, so a new record needs every key read here.
  for (const auto& c : cases) {
    const std::string input = c["input"].get<std::string>();
    std::optional<std::string> base;
    if (!c["base"].is_null()) base = c["base"].get<std::string>();
    SCOPED_TRACE("input=" + input + " base=" + base.value_or("(none)"));
    // The view points into the local base string, which lives until the end of this iteration.
    auto result = base ? parse_components(input, std::string_view(*base))
                       : parse_components(input, std::nullopt);
    // Only the presence of the key counts; its value is not read, and the exact messages are
    // checked in ErrorMessages.
    if (c.contains("failure")) {
      EXPECT_FALSE(result.ok()) << (result.ok() ? describe(*result) : "");
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().message();
    // Aggregate initialisation goes by position, so this order has to match the field order of
    // UrlComponents.
    UrlComponents expected{c["href"], c["protocol"], c["hostname"], c["port"], c["pathname"],
                           c["search"], c["hash"], c["host"], c["origin"]};
    EXPECT_EQ(describe(*result), describe(expected));
  }
}

// One input that must fail, with the exact message; a null base means the input is parsed on its
// own.
struct ErrorCase {
  const char* input;
  const char* base;
  const char* message;
};

TEST(UrlParser, ErrorMessages) {
  // Several rows sit just past a limit: port 65536 is one above the 16-bit maximum, 257 does not
  // fit the last IPv4 byte, and 4294967296 and 0x100000000 are both 2^32, one more than an IPv4
  // address can hold. "foo.09" is treated as IPv4 because its last label is numeric, and then
  // fails because a leading 0 means octal, where 9 is no digit. The "foo" and "sc" rows show that
  // port, IPv6 and forbidden-character checks also apply to schemes the parser does not know
  // specially.
  const ErrorCase cases[] = {
      {"http://", nullptr, "empty host"},
      {"http:///", nullptr, "empty host"},
      {"https://?x", nullptr, "empty host"},
      {"http://user@/", nullptr, "empty host"},
      {"http://:80/", nullptr, "empty host"},
      {"file://a b/x", nullptr, "invalid domain character"},
      {"http://\xC2\xAD/", nullptr, "invalid international domain name"},
      {"http://xn--a.example/", nullptr, "invalid international domain name"},
      {"http://a\xE2\x80\x8C" "b.example/", nullptr, "invalid international domain name"},
      {"http://%ff/", nullptr, "invalid international domain name"},
      {"http://example.com:65536/", nullptr, "invalid port number"},
      {"http://example.com:99999999999999999999/", nullptr, "invalid port number"},
      {"http://example.com:8a/", nullptr, "invalid port number"},
      {"http://example.com:80:80/", nullptr, "invalid port number"},
      {"foo://h:x/", nullptr, "invalid port number"},
      {"http://192.168.0.257/", nullptr, "invalid IPv4 address"},
      {"http://1.2.3.4.5/", nullptr, "invalid IPv4 address"},
      {"http://4294967296/", nullptr, "invalid IPv4 address"},
      {"http://foo.09/", nullptr, "invalid IPv4 address"},
      {"http://0x100000000/", nullptr, "invalid IPv4 address"},
      {"http://[::1/", nullptr, "invalid IPv6 address"},
      {"http://[1::2::3]/", nullptr, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "invalid IPv6 address"},
      {"http://[::1.2.3]/", nullptr, "invalid IPv6 address"},
      {"http://[]/", nullptr, "invalid IPv6 address"},
      {"foo://[x]/", nullptr, "invalid IPv6 address"},
      {"http://exa mple.com/", nullptr, "invalid domain character"},
      {"http://exa%25mple.com/", nullptr, "invalid domain character"},
      {"http://exa^mple.com/", nullptr, "invalid domain character"},
      {"foo://ex ample/", nullptr, "invalid domain character"},
      {"sc://a<b/", nullptr, "invalid domain character"},
      {"x", nullptr, "relative URL without a base"},
      {"", nullptr, "relative URL without a base"},
      {"//example.com", nullptr, "relative URL without a base"},
      {"x", "mailto:a@b", "relative URL with a cannot-be-a-base base"},
      {"?x", "about:blank", "relative URL with a cannot-be-a-base base"},
      // A bad base fails with its own error, even for an absolute input.
      {"http://ok.example/", "not a url", "relative URL without a base"},
      {"http://ok.example/", "http://[::1", "invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("input=") + c.input + " base=" + (c.base ? c.base : "(none)"));
    auto result = parse_components(c.input, opt(c.base));
    // The streamed operand is evaluated only when the assertion fails, that is when a result
    // exists, so the dereference is valid.
    ASSERT_FALSE(result.ok()) << describe(*result);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(UrlParser, OverflowIsRefusedBeforeReading) {
  // The shift binds tighter than the bitwise or, giving 2^32 + 1 = 4294967297 bytes, a length that
  // does not fit in 32 bits.
  const std::size_t size = std::size_t{1} << 32 | 1;
  // Reserves address space only: an anonymous, read-only mapping with no swap reserved gives a
  // view of this length without filling 4 GB of memory.
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto result = parse(std::string_view(static_cast<const char*>(p), size));
  // Unmapped before the assertions, because a failing ASSERT returns from the test at once.
  munmap(p, size);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "URLs more than 4 GB are not supported");
  EXPECT_EQ(result.error().debug(), "Overflow");
}

TEST(UrlParser, ComponentRecordRules) {
  // The expected values are listed as href, protocol, hostname, port, pathname, search, hash,
  // host, origin.
  struct Case {
    const char* input;
    const char* base;
    UrlComponents expected;
  };
  const Case cases[] = {
      {"https://h:443/?b#c", nullptr,
       {"https://h/?b#c", "https:", "h", "", "/", "?b", "#c", "h", "https://h"}},
      {"http://h:8080/", nullptr,
       {"http://h:8080/", "http:", "h", "8080", "/", "", "", "h:8080", "http://h:8080"}},
      {"http://h/x?", nullptr, {"http://h/x?", "http:", "h", "", "/x", "?", "", "h", "http://h"}},
      {"http://h/x#", nullptr, {"http://h/x#", "http:", "h", "", "/x", "", "#", "h", "http://h"}},
      {"mailto:a@b.c", nullptr,
       {"mailto:a@b.c", "mailto:", "", "", "a@b.c", "", "", "", "mailto://"}},
      {"data:text/plain;base64,SGk=", nullptr,
       {"data:text/plain;base64,SGk=", "data:", "", "", "text/plain;base64,SGk=", "", "", "",
        "data://"}},
      {"file:///etc/hosts", nullptr,
       {"file:///etc/hosts", "file:", "", "", "/etc/hosts", "", "", "", "file://"}},
      {"foo://[::1]:21/", nullptr,
       {"foo://[::1]:21/", "foo:", "[::1]", "21", "/", "", "", "[::1]:21", "foo://[::1]:21"}},
      // A null path segment first in a host-less URL is kept apart by "/.".
      {"foo:/.//p", nullptr, {"foo:/.//p", "foo:", "", "", "//p", "", "", "", "foo://"}},
      // Invalid UTF-8 is read as U+FFFD.
      {"http://h/\xFF", nullptr,
       {"http://h/%EF%BF%BD", "http:", "h", "", "/%EF%BF%BD", "", "", "h", "http://h"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = parse_components(c.input, opt(c.base));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(describe(*result), describe(c.expected));
  }
}

// Every input, however malformed, either parses to a URL whose href parses to itself, or fails
// with one of the fixed messages.
TEST(UrlParser, MalformedInputsNeverCrash) {
  // The 4 GB message is left out, as the inputs here are far too short to cause it.
  const std::set<std::string_view> messages = {
      "empty host",
      "invalid international domain name",
      "invalid port number",
      "invalid IPv4 address",
      "invalid IPv6 address",
      "invalid domain character",
      "relative URL without a base",
      "relative URL with a cannot-be-a-base base",
  };
  std::vector<std::string> base_inputs = {
      "http://user:pass@[::ffff:1.2.3.4]:8080/a/../b/./c?q=1#f",
      "file:///C:/x/../../y",
      "foo://h/p?q#f",
      "http://0x7f.1/%2e%2E/",
      "http://B\xC3\xBC" "cher.example/\\x",
      "[",
      "http://[",
      "http://[::",
      "http://[::1.",
      "http://1.2.3.4.",
      "file:",
      "file://",
      "file:/C|",
      "\\\\",
      "http:\\\\",
      "a:",
      "a://@@@/",
      "http://%",
      "http://%%%/",
      "http://xn--",
      "http://\xED\xA0\x80/",
      "http://\xF4\x90\x80\x80/",
      "http://\xE2\x82/",
      "http://a:b@c:d@e/",
      std::string("http://a\0b/", 11),
      std::string(300, '/'),
      std::string(200, '.') + "/..",
      "http://" + std::string(100, '1') + "/",
      "http://[" + std::string(100, ':') + "]/",
  };
  // The standard fixes the output of mt19937 for a given seed, and the draws below use % instead
  // of a library distribution, so each run produces the same inputs.
  std::mt19937 rng(20261217);
  // The literal has 41 characters; the length 42 takes in its terminating NUL as well, so NUL is
  // among the inserted bytes. The non-ASCII bytes are drawn one at a time, which mostly produces
  // broken UTF-8.
  const std::string alphabet = std::string(":/\\?#@[]%.0123456789xXaAzZ \t\n|^<>'\"`{}~-+", 42) +
                               "\xC3\xBC\xE2\x80\x8C\xFF";
  // Starts with the seeds themselves, so they are also tested unmodified.
  std::vector<std::string> inputs = base_inputs;
  for (int round = 0; round < 4000; ++round) {
    std::string s = base_inputs[rng() % base_inputs.size()];
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the length, so an insertion can append. Erasing or replacing there
      // does nothing, so a round may change less than its number of edits suggests.
      std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
      char ch = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: s.insert(pos, 1, ch); break;
        case 1: if (pos < s.size()) s.erase(pos, 1); break;
        default: if (pos < s.size()) s[pos] = ch; break;
      }
    }
    inputs.push_back(std::move(s));
  }
  // The base has a path, a query and a fragment, giving relative inputs something to inherit or
  // replace. It must outlive the loop, which passes its address to parse.
  auto base = parse("http://example.com/a/b?q#f");
  ASSERT_TRUE(base.ok());
  for (const auto& input : inputs) {
    // Each input runs twice. Something like "[" fails alone as a relative URL but resolves against
    // the base, so the second pass reaches path handling that the first never gets to.
    const Url* bases[] = {nullptr, &*base};
    for (const Url* b : bases) {
      auto result = parse(input, b);
      if (!result.ok()) {
        EXPECT_TRUE(messages.count(result.error().message())) << input;
        continue;
      }
      const std::string href = result->href();
      // Parsed without a base even if the first parse had one, because a serialised URL must be
      // absolute.
      auto again = parse(href);
      ASSERT_TRUE(again.ok()) << "href of " << input << " does not parse: " << href;
      // Serialising must be stable: a second pass that still changed the text would mean the first
      // href was not in its final form.
      EXPECT_EQ(again->href(), href) << "input " << input;
    }
  }
}

}  // namespace
