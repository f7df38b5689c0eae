/*
 * Gives a handler its request: the target split into path and query, header and parameter lookups,
 * percent-decoding, and the body. Body reads go through read_chunk(), which counts bytes and
 * applies the route's limit; read_whole() loops over it, taking room in the memory budget before
 * it stores a piece, and read_json() parses what that returns. Errors met while reading the body
 * pass through failed(), which remembers the first. Chunks already taken are not replayed, so a
 * whole read after them returns only the rest.
 */
#include "common/http/request.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace common::http {

namespace {

// The -1 for a non-digit lets percent_decode() test both digits of an escape after converting
// them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below could index
    // past it.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts with cp 0x2, then gives 0x82, then
      // 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // A code point must need the length it was written in: C0 80 decodes to 0 in two bytes and is
    // refused, as is ED A0 80, which gives the surrogate 0xD800.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Parameters and case don't count: "application/problem+json; charset=utf-8" is cut to its essence
// and passes by its suffix, while "text/x+json" fails on its type.
bool is_json_type(std::string_view ct) {
  auto semi = ct.find(';');
  auto essence = ct.substr(0, semi);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  if (boost::beast::iequals(essence, "application/json")) return true;
  auto slash = essence.find('/');
  if (slash == std::string_view::npos || !boost::beast::iequals(essence.substr(0, slash), "application"))
    return false;
  return essence.size() >= 5 && boost::beast::iequals(essence.substr(essence.size() - 5), "+json");
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must exist: in "%41" the last index is 2, so i = 0 passes, while "%4" is
      // refused.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step then passes the percent sign.
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // Checked on the finished output, since one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

// Method, target, path and query are views and the headers a pointer, so what they refer to must
// outlive the request. A null body means there is none to read.
Request::Request(boost::beast::http::verb verb, std::string_view method, std::string_view target,
                 unsigned version, const boost::beast::http::fields& headers,
                 boost::asio::ip::tcp::endpoint remote, detail::BodyIo* body)
    : verb_(verb),
      method_(method),
      target_(target),
      version_(version),
      headers_(&headers),
      remote_(std::move(remote)),
      body_(body) {
  // Only the first "?" splits: "/a?b?c" has path "/a" and query "b?c", and "?x=1" gets the path
  // "/".
  auto q = target.find('?');
  path_ = target.substr(0, q);
  if (q != std::string_view::npos) query_ = target.substr(q + 1);
  if (path_.empty()) path_ = "/";
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = headers_->find(name);
  if (it == headers_->end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string_view> Request::header_text(std::string_view name) const {
  auto value = header(name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  return value;
}

// Unlike header names, parameter names compare by exact case, and the first of a repeated name
// wins.
std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [n, v] : params_) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

Result<Params, HttpError> Request::query_pairs() const {
  Params out;
  std::string_view rest = query_;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    // Pairs are split before decoding, so an escaped "%26" or "%3D" stays inside its name or
    // value. "a=1&&b" gives a = "1" and b = "", and "a=b=c" gives a = "b=c".
    auto part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto name = percent_decode(part.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
    if (!name || !value) return Err(HttpError::bad_query());
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::optional<std::uint64_t> Request::content_length() const {
  return body_ ? body_->declared_length() : std::nullopt;
}

HttpError Request::failed(HttpError error) {
  // Later errors are returned but not recorded, so body_error() keeps naming the one that came
  // first.
  if (!body_error_) body_error_ = error;
  return error;
}

async::Task<Result<std::optional<std::string_view>, HttpError>> Request::read_chunk() {
  if (!body_) co_return std::optional<std::string_view>{};
  // A declared length past the limit is refused before any byte is read; once bytes have arrived,
  // the running count below does the work.
  if (limit_ && read_ == 0) {
    if (auto declared = body_->declared_length(); declared && *declared > *limit_)
      co_return Err(failed(HttpError::body_too_large(*limit_)));
  }
  auto chunk = co_await body_->read_chunk();
  if (!chunk.ok()) co_return Err(failed(std::move(chunk).error()));
  if (*chunk) {
    read_ += (*chunk)->size();
    // The piece that crosses the limit is withheld, though read_ already includes it.
    if (limit_ && read_ > *limit_) co_return Err(failed(HttpError::body_too_large(*limit_)));
  }
  co_return chunk;
}

template <typename Whole>
async::Task<Result<Whole, HttpError>> Request::read_whole() {
  Whole body;
  const auto declared = content_length();
  if (declared && limit_ && *declared > *limit_) co_return Err(failed(HttpError::body_too_large(*limit_)));
  BodyBudget* budget = lease_.budget();
  // A body that could never fit in the budget is too large before its first byte is read. Any
  // other takes room only as its bytes arrive: a length declared and never sent holds none.
  if (declared && budget && *declared > budget->capacity())
    co_return Err(failed(HttpError::body_too_large(budget->capacity())));
  for (;;) {
    auto chunk = co_await read_chunk();
    if (!chunk.ok()) co_return Err(std::move(chunk).error());
    if (!*chunk) break;
    // The total once this piece is added, which is what the lease must cover before the piece is
    // copied.
    const std::uint64_t size = body.size() + (*chunk)->size();
    if (budget && size > lease_.held()) {
      if (size > budget->capacity()) co_return Err(failed(HttpError::body_too_large(budget->capacity())));
      // Tries without waiting first, and suspends only when there is no room now.
      if (!lease_.grow_to(size)) {
        // The bytes already read wait in the connection's buffer; no more are read meanwhile.
        // (Awaited in a statement of its own: g++ 12 mishandles co_await inside && and ||.)
        const bool room = co_await lease_.grow_to(size, kBodyBudgetWait);
        if (!room) co_return Err(failed(HttpError::busy("too many request bodies in memory; retry shortly")));
      }
    }
    // A declared length is reserved as the body shows it is coming: its first MiB with its first
    // bytes, the whole once that is full. The body is copied once at most, and a length declared
    // and barely sent reserves little (pages are touched only as bytes fill them).
    if (declared && size > body.capacity()) {
      // With 10 MiB declared, a first piece of 8 KiB reserves 1 MiB; the piece that takes the
      // total past that reserves all 10 MiB.
      constexpr std::uint64_t kFirstReserve = 1024 * 1024;
      body.reserve(static_cast<std::size_t>(size <= kFirstReserve ? std::min(*declared, kFirstReserve) : *declared));
    }
    const auto* data = reinterpret_cast<const typename Whole::value_type*>((*chunk)->data());
    // The copy must happen before the loop reads again, because the chunk's view ends with the
    // next read.
    body.insert(body.end(), data, data + (*chunk)->size());
  }
  co_return body;
}

async::Task<Result<std::string, HttpError>> Request::read_body() { return read_whole<std::string>(); }

async::Task<Result<std::vector<std::uint8_t>, HttpError>> Request::read_body_bytes() {
  return read_whole<std::vector<std::uint8_t>>();
}

async::Task<Result<Json, HttpError>> Request::read_json() {
  auto ct = header("content-type");
  // Checked before the body is touched, so a wrong type costs no read and leaves body_error()
  // unset.
  if (!ct || !is_json_type(*ct)) co_return Err(HttpError::unsupported_media_type("application/json"));
  auto body = co_await read_body();
  if (!body.ok()) co_return Err(std::move(body).error());
  auto parsed = parse_json(*body, JsonReadOptions{.reject_duplicate_keys = true});
  if (!parsed.ok()) {
    // A member written twice is well-formed JSON that no record can take.
    if (parsed.error().message.starts_with("duplicate field"))
      co_return Err(HttpError::unprocessable(parsed.error().to_string()));
    co_return Err(HttpError::invalid_json(parsed.error().to_string()));
  }
  co_return std::move(parsed).value();
}

}  // namespace common::http
