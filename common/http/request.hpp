// Request: one HTTP request as its handler sees it — method, raw target, path and query, headers,
// client address, decoded route parameters, and the body read whole under the route's limit or
// as a stream of chunks.
// Thread rule: owned by its connection's task and valid only while the handler runs; never shared
// with another task or kept past the handler's return.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/task.hpp"
#include "common/http/error.hpp"
#include "common/http/body_budget.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace common::http {

using Params = std::vector<std::pair<std::string, std::string>>;

namespace detail {
// What a request reads its body through (the connection, or a test double).
class BodyIo {
 public:
  virtual ~BodyIo() = default;
  // Declared length of the body (nullopt for a chunked or close-delimited one).
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // Next body bytes (valid until the next call); nullopt once the body has ended.
  virtual async::Task<Result<std::optional<std::string_view>, HttpError>> read_chunk() = 0;
};
}  // namespace detail

class Request {
 public:
  Request(boost::beast::http::verb verb, std::string_view method, std::string_view target,
          unsigned version, const boost::beast::http::fields& headers,
          boost::asio::ip::tcp::endpoint remote, detail::BodyIo* body);

  boost::beast::http::verb verb() const { return verb_; }
  // The method as sent ("GET").
  std::string_view method() const { return method_; }
  // The raw request target ("/a%20b?x=1").
  std::string_view target() const { return target_; }
  // The target up to "?" without decoding; "/" when empty.
  std::string_view path() const { return path_; }
  // The raw query after "?", empty when there is none.
  std::string_view query() const { return query_; }
  // 10 or 11.
  unsigned version() const { return version_; }
  const boost::beast::http::fields& headers() const { return *headers_; }
  // First value of a header (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
  // First value of a header when it holds only visible ASCII (0x20 to 0x7E) and tabs; nullopt when
  // absent or holding any other byte.
  std::optional<std::string_view> header_text(std::string_view name) const;
  const boost::asio::ip::tcp::endpoint& remote() const { return remote_; }

  // Route parameters, percent-decoded, in pattern order ("*rest" holds the rest of the path).
  const Params& params() const { return params_; }
  std::optional<std::string_view> param(std::string_view name) const;
  // The query as name/value pairs in order, "+" read as a space and percent-decoded;
  // BadQuery when a part is not valid percent-encoded UTF-8.
  Result<Params, HttpError> query_pairs() const;

  // Largest body read_body()/read_chunk() accept; nullopt for none.
  std::optional<std::uint64_t> body_limit() const { return limit_; }
  void set_body_limit(std::optional<std::uint64_t> limit) { limit_ = limit; }
  // Declared body length, if the client sent one.
  std::optional<std::uint64_t> content_length() const;
  // The whole body. BodyTooLarge (413) at once when the declared length passes the limit, else as
  // soon as the counted bytes pass it; BodyRead (400) when the client fails or leaves;
  // BodyTimeout (408) when it comes too slowly. The body takes room in the process's budget of
  // bodies held in memory (BodyBudget) as its bytes arrive: a declared length or a body past the
  // whole budget is BodyTooLarge; bytes that find no room wait up to kBodyBudgetWait for it, then
  // Busy (503), or Busy at once when every body holding room waits for more and this one is the
  // youngest of them (room that comes back goes to the oldest waiting body first). The room is
  // held until the request ends.
  async::Task<Result<std::string, HttpError>> read_body();
  // The same, as bytes (for a body handed on whole, without another copy).
  async::Task<Result<std::vector<std::uint8_t>, HttpError>> read_body_bytes();
  // The body as JSON: UnsupportedMediaType (415) unless the content type is application/json or
  // another "+json" type, InvalidJson (400) when it does not parse, Unprocessable (422) when an
  // object names a member twice; read_body()'s errors otherwise.
  async::Task<Result<Json, HttpError>> read_json();
  // The next piece of the body (valid until the next call), nullopt at its end; counts against
  // the limit like read_body().
  async::Task<Result<std::optional<std::string_view>, HttpError>> read_chunk();
  // Bytes of the body received so far.
  std::uint64_t body_bytes_read() const { return read_; }
  // The error that ended the body early (too large, too slow, no room, a failed read), if any.
  const HttpError* body_error() const { return body_error_ ? &*body_error_ : nullptr; }
  // The budget bodies read whole take room in (BodyBudget::process() unless a test sets one).
  void set_body_budget(BodyBudget& budget) { lease_ = BodyLease(budget); }

  // Set by the router.
  void set_params(Params params) { params_ = std::move(params); }

 private:
  boost::beast::http::verb verb_;
  std::string_view method_;
  std::string_view target_;
  std::string_view path_;
  std::string_view query_;
  unsigned version_;
  const boost::beast::http::fields* headers_;
  boost::asio::ip::tcp::endpoint remote_;
  detail::BodyIo* body_;
  Params params_;
  template <typename Whole>
  async::Task<Result<Whole, HttpError>> read_whole();
  // Records the first error of the body and passes it on.
  HttpError failed(HttpError error);

  std::optional<std::uint64_t> limit_;
  std::uint64_t read_ = 0;
  std::optional<HttpError> body_error_;
  BodyLease lease_{BodyBudget::process()};
};

// Percent-decodes `text` ("+" as a space when `plus_as_space`); nullopt for a bad escape or a
// result that is not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space);

}  // namespace common::http
