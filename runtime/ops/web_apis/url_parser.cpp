/*
 * Splits a URL into its parts with a state machine and writes the parts back as text. Input passes
 * through preprocess, then Parser::run fills a Url byte by byte, taking what is absent from the
 * base, and components turns that Url into the strings scripts see. Paths stay serialised
 * throughout, so the helpers for segments work on text and must agree on the leading slash. A base
 * has to be parsed before the input, because the machine reads its fields directly.
 */
#include "runtime/ops/web_apis/url_parser.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "runtime/ops/web_apis/url_host.hpp"
#include "runtime/ops/web_apis/url_percent.hpp"

namespace runtime::ops::web_apis::url_parser {

namespace {

using Kind = UrlError::Kind;
namespace pct = url_percent;

// States of Parser::run. A state either consumes the current byte or steps the pointer back so
// that the next state sees the same byte.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Lies outside 0 to 255, so neither a NUL byte nor a byte from 0x80 up can be taken for the end of
// input.
constexpr int k_eof = -1;

// Bytes that end a run of plain characters in a state (everything else is just copied).
constexpr pct::EncodeSet k_authority_stop = pct::byte_set("@/?#\\");
// The brackets are stops so that the Host state sees each one and can tell a port colon from a
// colon inside an IPv6 address.
constexpr pct::EncodeSet k_host_stop = pct::byte_set(":/?#[]\\");
// Each stop set must match the terminators its state handles itself. If a state searched from a
// byte that is in the set but not handled, the run would be empty and the pointer would not
// advance. The backslash separates segments only in special URLs, hence two path sets.
constexpr pct::EncodeSet k_special_path_stop = pct::byte_set("/?#\\");
constexpr pct::EncodeSet k_path_stop = pct::byte_set("/?#");
constexpr pct::EncodeSet k_opaque_path_stop = pct::byte_set("?#");
constexpr pct::EncodeSet k_query_stop = pct::byte_set("#");
constexpr pct::EncodeSet k_scheme_chars = [] {
  pct::EncodeSet set = pct::byte_set("+-.");
  for (int c = 'a'; c <= 'z'; ++c) set[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) set[c] = true;
  for (int c = '0'; c <= '9'; ++c) set[c] = true;
  return set;
}();
// The complement of the scheme characters, so that find_in_set returns the end of a scheme run.
constexpr pct::EncodeSet k_not_scheme = [] {
  pct::EncodeSet set{};
  for (int c = 0; c < 256; ++c) set[c] = !k_scheme_chars[c];
  return set;
}();

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Only a is folded to lower case, so b must already be lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Accepts both "C:" and "C|"; the Path state rewrites the second form to the first.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// The letter pair must end the input or be followed by a separator: "C|/x" matches, "C|x" does
// not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The path is kept serialised: each segment preceded by "/".
std::string_view first_segment(std::string_view path) {
  // For "/a/b" the second slash is at 2, so one character from index 1 is taken, giving "a". The
  // path "/" has one segment, which is empty.
  if (path.empty()) return {};
  std::size_t end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

bool path_has_one_segment(std::string_view path) {
  return !path.empty() && path.find('/', 1) == std::string_view::npos;
}

// Drops the last segment: "/a/b" becomes "/a", and "/a/" becomes "/a" because its last segment is
// empty. An empty path is left alone. A file path that is just a drive, such as "/C:", is kept, so
// ".." cannot climb above the drive.
void shorten_path(Url& url) {
  if (url.scheme == "file" && path_has_one_segment(url.path) &&
      is_normalized_windows_drive_letter(first_segment(url.path))) {
    return;
  }
  std::size_t last = url.path.rfind('/');
  if (last != std::string::npos) url.path.resize(last);
}

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Leading/trailing C0 controls and spaces are stripped, tabs and newlines removed, invalid
// UTF-8 repaired. Returns a view of `input` when nothing changed, else of `storage`.
std::string_view preprocess(std::string_view input, std::string& storage) {
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.front()))) {
    input.remove_prefix(1);
  }
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.back()))) {
    input.remove_suffix(1);
  }
  bool has_tab = false;
  // ORing the bytes together reaches 0x80 exactly when one of them is not ASCII, so plain ASCII
  // input skips the UTF-8 repair.
  unsigned char high = 0;
  for (char c : input) {
    has_tab |= is_tab_or_newline(c);
    high |= static_cast<unsigned char>(c);
  }
  std::string_view out = input;
  if (has_tab) {
    storage.reserve(input.size());
    for (char c : input) {
      if (!is_tab_or_newline(c)) storage += c;
    }
    out = storage;
  }
  // The repair reads from out, which may already be a view of storage, so its result is built in a
  // separate string and moved in afterwards.
  std::string repaired;
  if (high >= 0x80 && pct::repair_utf8(out, repaired)) {
    storage = std::move(repaired);
    out = storage;
  }
  return out;
}

// Holds the input view, the optional base and the Url being built. It serves one run, since run
// moves the Url out. The input and the base are only borrowed and must outlive that run.
class Parser {
 public:
  Parser(std::string_view in, const Url* base) : in_(in), base_(base) {}

  common::Result<Url, UrlError> run();

 private:
  // Reads outside the input give k_eof, so states can look one byte ahead without a bounds check.
  // Bytes come back unsigned.
  int at(std::ptrdiff_t k) const {
    return k >= 0 && static_cast<std::size_t>(k) < in_.size() ? static_cast<unsigned char>(in_[k]) : k_eof;
  }
  std::string_view remaining() const {
    std::size_t next = static_cast<std::size_t>(p_ + 1);
    return next <= in_.size() ? in_.substr(next) : std::string_view{};
  }
  std::string_view rest_from_pointer() const {
    std::size_t cur = static_cast<std::size_t>(p_);
    return cur <= in_.size() ? in_.substr(cur) : std::string_view{};
  }
  bool special() const { return special_; }
  // Sets the scheme and the cached special_ flag together. Writing url_.scheme directly would
  // leave the flag stale, and the flag decides how backslashes, empty hosts and queries are
  // treated.
  void set_scheme(std::string scheme) {
    url_.scheme = std::move(scheme);
    special_ = special_scheme(url_.scheme);
  }
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.has_host = base_->has_host;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  // The pointer is signed because stepping back from index 0 makes it -1 until the loop increments
  // it.
  std::string_view in_;
  const Url* base_;
  Url url_;
  bool special_ = false;
  std::ptrdiff_t p_ = 0;
};

common::Result<Url, UrlError> Parser::run() {
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  // The increment runs after each state. A state that wants the same byte read again does --p_,
  // and one that has copied a run up to end sets p_ to end - 1.
  for (p_ = 0;; ++p_) {
    const int c = at(p_);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += to_lower(c);
          state = State::Scheme;
        } else {
          // Also taken for empty input, where NoScheme then sees k_eof and decides by the base.
          state = State::NoScheme;
          --p_;
        }
        break;

      case State::Scheme:
        if (c != k_eof && k_scheme_chars[static_cast<unsigned char>(c)]) {
          const std::size_t end = pct::find_in_set(in_, static_cast<std::size_t>(p_), k_not_scheme);
          for (std::size_t k = static_cast<std::size_t>(p_); k < end; ++k) buffer += to_lower(in_[k]);
          p_ = static_cast<std::ptrdiff_t>(end) - 1;
        } else if (c == ':') {
          // The buffer is cleared after the move because a moved-from string has unspecified
          // content and later states reuse it.
          set_scheme(std::move(buffer));
          buffer.clear();
          if (url_.scheme == "file") {
            state = State::File;
          } else if (special() && base_ != nullptr && base_->scheme == url_.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p_ + 1) == '/') {
            state = State::PathOrAuthority;
            ++p_;
          } else {
            url_.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          // What was read is no scheme after all, for example "foo/bar". The buffer is dropped and
          // the input is read again from its first byte; -1 becomes 0 on the increment.
          buffer.clear();
          state = State::NoScheme;
          p_ = -1;
        }
        break;

      case State::NoScheme:
        if (base_ == nullptr) return common::Err(UrlError(Kind::RelativeUrlWithoutBase));
        // An opaque base has no segments to resolve against, so only a fragment may be applied:
        // "#f" against "mailto:x" gives "mailto:x#f".
        if (base_->opaque_path && c != '#') {
          return common::Err(UrlError(Kind::RelativeUrlWithCannotBeABaseBase));
        }
        if (base_->opaque_path) {
          set_scheme(base_->scheme);
          url_.opaque_path = true;
          url_.path = base_->path;
          url_.query = base_->query;
          // Query and Fragment write through these optionals, so each must be engaged before its
          // state is entered. emplace also makes it empty, which discards a value inherited from
          // the base.
          url_.fragment.emplace();
          state = State::Fragment;
        } else if (base_->scheme != "file") {
          state = State::Relative;
          --p_;
        } else {
          state = State::File;
          --p_;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p_ + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state = State::Relative;
          --p_;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          // The first slash was consumed on leaving Scheme, so for "a:/b" the Path state starts at
          // b and puts the slash back itself.
          state = State::Path;
          --p_;
        }
        break;

      case State::Relative:
        // On the way from NoScheme the scheme is still unset, and special() in the next test
        // depends on it.
        set_scheme(base_->scheme);
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path = base_->path;
          // An empty reference ends here with the base's path and query. The base's fragment is
          // not copied.
          url_.query = base_->query;
          if (c == '?') {
            url_.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment.emplace();
            state = State::Fragment;
          } else if (c != k_eof) {
            // A new path drops the inherited query and the last segment: "c" against "/a/b"
            // shortens to "/a" and ends as "/a/c".
            url_.query.reset();
            shorten_path(url_);
            state = State::Path;
            --p_;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // A single leading slash keeps the base's authority but not its path, which starts
          // empty.
          copy_authority_from_base();
          state = State::Path;
          --p_;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p_ + 1) == '/') {
          ++p_;
        } else {
          --p_;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p_;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first colon splits the name from the password, so "a:b:c@" gives the
            // username a and a password made from "b:c". The flag lives outside the loop because
            // the credentials may arrive in several pieces.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            pct::append_encoded(password_token_seen ? url_.password : url_.username,
                                static_cast<unsigned char>(b), pct::k_userinfo);
          }
          buffer.clear();
        } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // Credentials must be followed by a host, for non-special schemes too.
          if (at_sign_seen && buffer.empty()) return common::Err(UrlError(Kind::EmptyHost));
          p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          // Copy the run of plain characters at once.
          const std::size_t stop = std::max(
              pct::find_in_set(in_, static_cast<std::size_t>(p_), k_authority_stop),
              static_cast<std::size_t>(p_) + 1);
          buffer.append(in_.substr(static_cast<std::size_t>(p_), stop - static_cast<std::size_t>(p_)));
          p_ = static_cast<std::ptrdiff_t>(stop) - 1;
        }
        break;

      case State::Host:
        // Inside brackets a colon belongs to the address, so "[::1]:80" is split only at the colon
        // after the closing bracket.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return common::Err(UrlError(Kind::EmptyHost));
          auto host = url_host::parse_host(buffer, !special());
          if (!host) return common::Err(host.error());
          url_.has_host = true;
          url_.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p_;
          if (special() && buffer.empty()) return common::Err(UrlError(Kind::EmptyHost));
          auto host = url_host::parse_host(buffer, !special());
          if (!host) return common::Err(host.error());
          url_.has_host = true;
          url_.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
          // Copy the run of plain characters that follows at once.
          std::size_t next = static_cast<std::size_t>(p_) + 1;
          const std::size_t stop = pct::find_in_set(in_, next, k_host_stop);
          buffer.append(in_.substr(next, stop - next));
          p_ = static_cast<std::ptrdiff_t>(stop) - 1;
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after each digit, so the value never exceeds 655359 and cannot overflow 32
              // bits however many digits follow. Leading zeros are accepted: "00080" is 80.
              if (port > 65535) return common::Err(UrlError(Kind::InvalidPort));
            }
            if (default_port(url_.scheme) == port) {
              url_.port.reset();
            } else {
              url_.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p_;
        } else {
          return common::Err(UrlError(Kind::InvalidPort));
        }
        break;

      case State::File:
        // A file URL has a host even when it is empty, which is what makes it serialise with "//".
        // Coming from NoScheme, the scheme is set only here.
        set_scheme("file");
        url_.has_host = true;
        url_.host.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ != nullptr && base_->scheme == "file") {
          url_.has_host = base_->has_host;
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment.emplace();
            state = State::Fragment;
          } else if (c != k_eof) {
            url_.query.reset();
            // A reference that starts with a drive, such as "D|/x", replaces the whole base path.
            // Any other only loses the last segment before the new ones are added.
            if (!starts_with_windows_drive_letter(rest_from_pointer())) {
              shorten_path(url_);
            } else {
              url_.path.clear();
            }
            state = State::Path;
            --p_;
          }
        } else {
          state = State::Path;
          --p_;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ != nullptr && base_->scheme == "file") {
            url_.has_host = base_->has_host;
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(rest_from_pointer()) &&
                is_normalized_windows_drive_letter(first_segment(base_->path))) {
              url_.path += '/';
              url_.path += first_segment(base_->path);
            }
          }
          state = State::Path;
          --p_;
        }
        break;

      case State::FileHost:
        if (c == k_eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer)) {
            // The buffer stays and becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url_.has_host = true;
            url_.host.clear();
            state = State::PathStart;
          } else {
            auto host = url_host::parse_host(buffer, !special());
            if (!host) return common::Err(host.error());
            url_.has_host = true;
            // A file URL on localhost is stored with an empty host, so it equals one written
            // without a host.
            url_.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state = State::Fragment;
        } else if (c != k_eof) {
          state = State::Path;
          if (c != '/') --p_;
        }
        break;

      case State::Path:
        if (c == k_eof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          // Dot segments are resolved as each segment ends. When a slash follows, nothing is
          // added, because the next segment brings its own slash. When ".." or "." comes last, the
          // slash is added here: "/a/b/.." becomes "/a/".
          if (is_double_dot(buffer)) {
            shorten_path(url_);
            if (!slash) url_.path += '/';
          } else if (is_single_dot(buffer) && !slash) {
            url_.path += '/';
          } else if (!is_single_dot(buffer)) {
            // Only the first segment of a file path can be a drive, hence the test for an empty
            // path; "C|" is stored as "C:".
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url_.path += '/';
            url_.path += buffer;
          }
          buffer.clear();
          if (c == '?') {
            url_.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          // The rest of the segment at once.
          const std::size_t end = pct::find_in_set(in_, static_cast<std::size_t>(p_),
                                                   special() ? k_special_path_stop : k_path_stop);
          pct::append_encoded(buffer, in_.substr(static_cast<std::size_t>(p_), end - static_cast<std::size_t>(p_)),
                              pct::k_path);
          p_ = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url_.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state = State::Fragment;
        } else if (c != k_eof) {
          const std::size_t end =
              pct::find_in_set(in_, static_cast<std::size_t>(p_), k_opaque_path_stop);
          // An opaque path is written straight to the Url without being split, so dots and slashes
          // in it have no meaning.
          pct::append_encoded(url_.path, in_.substr(static_cast<std::size_t>(p_), end - static_cast<std::size_t>(p_)),
                              pct::k_c0_control);
          p_ = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::Query:
        if (c == '#') {
          url_.fragment.emplace();
          state = State::Fragment;
        } else if (c != k_eof) {
          const std::size_t end = pct::find_in_set(in_, static_cast<std::size_t>(p_), k_query_stop);
          // The encode set depends on the scheme, which is settled before any route into this
          // state.
          pct::append_encoded(*url_.query, in_.substr(static_cast<std::size_t>(p_), end - static_cast<std::size_t>(p_)),
                              special() ? pct::k_special_query : pct::k_query);
          p_ = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::Fragment:
        if (c != k_eof) {
          // Nothing ends a fragment, so the whole remainder is taken, including any further "#".
          pct::append_encoded(*url_.fragment, in_.substr(static_cast<std::size_t>(p_)), pct::k_fragment);
          p_ = static_cast<std::ptrdiff_t>(in_.size()) - 1;
        }
        break;
    }
    // The loop ends only when a state has seen k_eof and not stepped back. This extra pass at the
    // end of input is what flushes a last segment, host or port still in the buffer.
    if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
  }
  return std::move(url_);
}

std::string serialize_port(std::uint16_t port) { return std::to_string(port); }

}  // namespace

std::string_view UrlError::message() const {
  switch (kind_) {
    case Kind::EmptyHost: return "empty host";
    case Kind::IdnaError: return "invalid international domain name";
    case Kind::InvalidPort: return "invalid port number";
    case Kind::InvalidIpv4Address: return "invalid IPv4 address";
    case Kind::InvalidIpv6Address: return "invalid IPv6 address";
    case Kind::InvalidDomainCharacter: return "invalid domain character";
    case Kind::RelativeUrlWithoutBase: return "relative URL without a base";
    case Kind::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
    case Kind::Overflow: return "URLs more than 4 GB are not supported";
  }
  return "";
}

std::string UrlError::debug() const {
  switch (kind_) {
    case Kind::EmptyHost: return "EmptyHost";
    case Kind::IdnaError: return "IdnaError";
    case Kind::InvalidPort: return "InvalidPort";
    case Kind::InvalidIpv4Address: return "InvalidIpv4Address";
    case Kind::InvalidIpv6Address: return "InvalidIpv6Address";
    case Kind::InvalidDomainCharacter: return "InvalidDomainCharacter";
    case Kind::RelativeUrlWithoutBase: return "RelativeUrlWithoutBase";
    case Kind::RelativeUrlWithCannotBeABaseBase: return "RelativeUrlWithCannotBeABaseBase";
    case Kind::Overflow: return "Overflow";
  }
  return "";
}

// Only five schemes have a default; file, though special, gives nullopt.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return special_scheme(scheme); }

std::string Url::href() const {
  std::string out;
  out.reserve(scheme.size() + username.size() + password.size() + host.size() + path.size() +
              (query ? query->size() : 0) + (fragment ? fragment->size() : 0) + 16);
  out += scheme;
  out += ':';
  if (has_host) {
    out += "//";
    // A password without a username still writes the separator, as in ":pw@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += host;
    if (port) {
      out += ':';
      out += serialize_port(*port);
    }
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

common::Result<Url, UrlError> parse(std::string_view input, const Url* base) {
  // The limit applies to the raw input, before any trimming.
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) {
    return common::Err(UrlError(UrlError::Kind::Overflow));
  }
  std::string storage;
  // The view may point into storage, which therefore has to live until run returns. The finished
  // Url owns its strings.
  std::string_view in = preprocess(input, storage);
  return Parser(in, base).run();
}

// Copies the Url so that the overload below can take the strings apart.
UrlComponents components(const Url& url) { return components(Url(url)); }

UrlComponents components(Url&& url) {
  UrlComponents c;
  // The full text must be built before the host and path are moved out below, and host must be
  // filled before hostname takes url.host.
  c.href = url.href();
  c.protocol.reserve(url.scheme.size() + 1);
  c.protocol.append(url.scheme).append(1, ':');
  if (url.port) c.port = serialize_port(*url.port);
  if (url.has_host) {
    c.host.reserve(url.host.size() + (url.port ? c.port.size() + 1 : 0));
    c.host.append(url.host);
    if (url.port) c.host.append(1, ':').append(c.port);
    c.hostname = std::move(url.host);
  }
  c.origin.reserve(url.scheme.size() + 3 + c.host.size());
  c.origin.append(url.scheme).append("://").append(c.host);
  c.pathname = std::move(url.path);
  if (url.query) {
    c.search.reserve(url.query->size() + 1);
    c.search.append(1, '?').append(*url.query);
  }
  if (url.fragment) {
    c.hash.reserve(url.fragment->size() + 1);
    c.hash.append(1, '#').append(*url.fragment);
  }
  return c;
}

common::Result<UrlComponents, UrlError> parse_components(
    std::string_view input, const std::optional<std::string_view>& base) {
  if (base) {
    auto parsed_base = parse(*base);
    if (!parsed_base) return common::Err(parsed_base.error());
    // The input borrows the parsed base only for this call; what it inherits is copied into the
    // new Url.
    auto url = parse(input, &*parsed_base);
    if (!url) return common::Err(url.error());
    return components(std::move(*url));
  }
  auto url = parse(input);
  if (!url) return common::Err(url.error());
  return components(std::move(*url));
}

}  // namespace runtime::ops::web_apis::url_parser
