/*
 * Turns the host part of a URL into its serialised text or a UrlError. parse_host picks the path:
 * bracketed input is IPv6, an opaque host is checked and percent-encoded, and anything else is
 * percent-decoded, mapped by domain_to_ascii, checked for forbidden characters and, if its last
 * label is numeric, read as IPv4. That order matters, because decoding and mapping can both bring
 * out forbidden characters or digits that the input did not show.
 */
#include "runtime/ops/web_apis/url_host.hpp"

#include <unicode/bytestream.h>
#include <unicode/idna.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/ops/web_apis/url_percent.hpp"

namespace runtime::ops::web_apis::url_host {

using url_parser::UrlError;
using Kind = url_parser::UrlError::Kind;

namespace {

// The length is given because the set begins with a NUL, at which a plain C string would end.
constexpr url_percent::EncodeSet k_forbidden_host =
    url_percent::byte_set(std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17));

// Opaque hosts may hold '%' because they are never decoded; in a domain, a '%' still there after
// decoding is refused.
constexpr url_percent::EncodeSet k_forbidden_domain = [] {
  url_percent::EncodeSet set = k_forbidden_host;
  for (int c = 0; c < 0x20; ++c) set[c] = true;
  set['%'] = true;
  set[0x7f] = true;
  return set;
}();

// ---- IPv6 ----

common::Result<std::string, UrlError> parse_ipv6(std::string_view in) {
  const auto fail = common::Err(UrlError(Kind::InvalidIpv6Address));
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t k) -> int { return k < n ? static_cast<unsigned char>(in[k]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    ++piece_index;
    // Holds the index just after the "::", which itself stands for at least one zero piece. For
    // "1::2" the 1 goes to piece 0, compress becomes 2 and the 2 is stored at piece 2 for now.
    compress = piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return fail;
    if (at(p) == ':') {
      if (compress) return fail;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && url_percent::hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 0x10 + static_cast<unsigned>(url_percent::hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      // The digits just read as hex are really the first decimal number, so step back and read
      // them again.
      p -= static_cast<std::size_t>(length);
      // The dotted form fills two pieces, so it can start at piece 6 at the latest.
      if (piece_index > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (at(p) < '0' || at(p) > '9') return fail;
        while (at(p) >= '0' && at(p) <= '9') {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A leading zero is refused: "0" passes, "01" does not.
            return fail;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        // Two decimals share one piece: 192.168 gives 192 * 256 + 168 = 49320, which is c0a8.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A lone colon at the end, as in "1:", is an error; in "1::" the second colon is still there
      // and is taken as the compression on the next round.
      if (at(p) == -1) return fail;
    } else if (at(p) != -1) {
      return fail;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces written after the "::" to the end, last one first, leaving zeros in
    // between. For "1::2" piece_index is 3 and compress 2, so one swap puts the 2 into piece 7.
    int swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Starting best_len at 1 leaves a single zero piece written as 0, and the strict comparison
    // keeps the earlier of two equal runs.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char k_hex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // After a non-zero piece one colon is already written, so a second completes the "::"; only
      // a run at the start needs both.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xf;
      // Skips leading zeros but always writes the last digit, so a zero piece comes out as "0".
      if (d != 0 || started || shift == 0) {
        out += k_hex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- IPv4 ----

// Parses one IPv4 part; nullopt on failure. Values are capped just above 2^32.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    // "0x" with nothing after it leaves no digits and so counts as 0.
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t k_cap = (std::uint64_t{1} << 32) + 1;
  for (char c : in) {
    int d = url_percent::hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    // Capping after each digit keeps a very long number from wrapping round to a small, acceptable
    // one; the cap itself is above every limit parse_ipv4 applies.
    if (value > k_cap) value = k_cap;
  }
  return value;
}

bool ends_in_number(std::string_view in) {
  if (!in.empty() && in.back() == '.') {
    in.remove_suffix(1);
    if (in.empty()) return false;
    // A single trailing dot is dropped; "a.." keeps an empty last part.
  }
  std::size_t dot = in.rfind('.');
  std::string_view last = dot == std::string_view::npos ? in : in.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

common::Result<std::string, UrlError> parse_ipv4(std::string_view in) {
  const auto fail = common::Err(UrlError(Kind::InvalidIpv4Address));
  if (!in.empty() && in.back() == '.') in.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = in.find('.', start);
    std::string_view part = in.substr(start, dot == std::string_view::npos ? in.npos : dot - start);
    if (count == 4) return fail;
    auto number = parse_ipv4_number(part);
    if (!number) return fail;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return fail;
  }
  // The last part fills all the bytes the earlier ones leave. In "127.1" count is 2, so the limit
  // is 2^24 and the result is 127 * 2^24 + 1, written 127.0.0.1.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return fail;
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xff);
    if (shift) out += '.';
  }
  return out;
}

// ---- Opaque hosts ----

common::Result<std::string, UrlError> parse_opaque_host(std::string_view in) {
  // The set lacks '%', so escapes already in the host pass this check.
  if (url_percent::find_in_set(in, 0, k_forbidden_host) != in.size()) {
    return common::Err(UrlError(Kind::InvalidDomainCharacter));
  }
  std::string out;
  out.reserve(in.size());
  url_percent::append_encoded(out, in, url_percent::k_c0_control);
  return out;
}

// ---- Domains ----

const icu::IDNA* uts46() {
  // Built once, on first use, and shared from then on. If ICU cannot create it, the null stays and
  // each domain that needs ICU fails with IdnaError.
  static const std::unique_ptr<icu::IDNA> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::IDNA> idna(icu::IDNA::createUTS46Instance(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_BIDI |
            UIDNA_CHECK_CONTEXTJ,
        status));
    if (U_FAILURE(status)) idna.reset();
    return idna;
  }();
  return instance.get();
}

// ASCII input without "xn--" labels maps to its lower-case form; no need for ICU.
bool ascii_fast_path(std::string_view domain) {
  bool label_start = true;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(domain[i]);
    if (c >= 0x80) return false;
    // The prefix counts only at the start of a label: "a.xn--b" goes to ICU, which must check the
    // encoded label, while "axn--b" stays on the fast path.
    if (label_start && domain.size() - i >= 4 && (c == 'x' || c == 'X') &&
        (domain[i + 1] == 'n' || domain[i + 1] == 'N') && domain[i + 2] == '-' &&
        domain[i + 3] == '-') {
      return false;
    }
    label_start = c == '.';
  }
  return true;
}

}  // namespace

common::Result<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  std::string out;
  if (ascii_fast_path(domain)) {
    out.assign(domain);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
  } else {
    const icu::IDNA* idna = uts46();
    if (idna == nullptr) return common::Err(UrlError(Kind::IdnaError));
    icu::StringByteSink<std::string> sink(&out);
    icu::IDNAInfo info;
    UErrorCode status = U_ZERO_ERROR;
    idna->nameToASCII_UTF8(icu::StringPiece(domain.data(), static_cast<int32_t>(domain.size())),
                           sink, info, status);
    // Empty labels, lengths and hyphen positions are tolerated, which agrees with the fast path,
    // where none of these is checked.
    constexpr std::uint32_t k_ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                        UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.getErrors() & ~k_ignored) != 0) {
      return common::Err(UrlError(Kind::IdnaError));
    }
  }
  // Covers both paths: an empty input, or one whose characters all map to nothing.
  if (out.empty()) return common::Err(UrlError(Kind::IdnaError));
  return out;
}

common::Result<std::string, UrlError> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // The size test keeps a lone "[" from reaching substr, where the size minus 2 would wrap.
    if (input.size() < 2 || input.back() != ']') return common::Err(UrlError(Kind::InvalidIpv6Address));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);

  // `input` is valid UTF-8; only percent-decoding can make it invalid.
  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    decoded = url_percent::decode(input);
    std::string repaired;
    if (url_percent::repair_utf8(decoded, repaired)) decoded = std::move(repaired);
    domain = decoded;
  }

  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // Runs on the mapped name, so "a%2Fb", decoded to "a/b", is refused here.
  if (url_percent::find_in_set(*ascii, 0, k_forbidden_domain) != ascii->size()) {
    return common::Err(UrlError(Kind::InvalidDomainCharacter));
  }
  // Once the last label is numeric there is no way back to a domain: "1.2.3.4.5" is an error.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace runtime::ops::web_apis::url_host
