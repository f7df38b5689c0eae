#include "common/http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

namespace common::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunkBuffer = 32 * 1024;
// Unread body bytes a connection reads and discards to stay usable for the next request.
constexpr std::uint64_t kDrainCap = 256 * 1024;
// After a reply that left a body unread, what the client still sends is read and discarded
// until it closes, so that closing does not reset the connection before the client has read the
// reply: a client that goes on sending the body until it notices the reply (or until the whole
// body is out, with several MiB of it in socket buffers) gets it. The wait ends sooner when the
// client sends nothing for kLingerIdle, and at the latest after kLingerTime or kLingerBytes.
constexpr std::chrono::seconds kLingerIdle{2};
constexpr std::chrono::seconds kLingerTime{30};
constexpr std::uint64_t kLingerBytes = 64 * 1024 * 1024;

constexpr auto as_tuple_awaitable = asio::as_tuple(use_awaitable);

// Connection-level and framing headers the layer sets itself.
bool is_framing_or_hop(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kDropped = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding",
      "te",         "trailer",    "upgrade",          "content-length"};
  for (auto d : kDropped) {
    if (beast::iequals(name, d)) return true;
  }
  return false;
}

// A Content-Length value a handler set: decimal digits only, below 10^19.
std::optional<std::uint64_t> parse_length(std::string_view value) {
  if (value.empty() || value.size() >= 20) return std::nullopt;
  std::uint64_t parsed = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    parsed = parsed * 10 + static_cast<unsigned>(c - '0');
  }
  return parsed;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool valid_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool status_has_no_body(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

bool is_cancel(const boost::system::error_code& ec) { return ec == asio::error::operation_aborted; }

}  // namespace

Connection::Connection(std::shared_ptr<Server::State> state, asio::ip::tcp::socket socket,
                       std::uint64_t id, std::atomic<std::int64_t>& waiting_since)
    : state_(std::move(state)),
      stream_(std::move(socket)),
      id_(id),
      waiting_since_(waiting_since),
      buffer_(state_->options.max_header_bytes + kInputSlack) {
  boost::system::error_code ec;
  remote_ = stream_.socket().remote_endpoint(ec);
  begin_wait();
}

void Connection::begin_wait() {
  wait_began_ = Clock::now().time_since_epoch().count();
  waiting_since_.store(wait_began_, std::memory_order_relaxed);
}

void Connection::end_wait() {
  wait_began_ = 0;
  waiting_since_.store(0, std::memory_order_relaxed);
}

void Connection::start(std::shared_ptr<Connection> self) {
  // Posted, never run inline: the caller holds the server's mutex, and a connection that ends at
  // once (the server is stopping) takes that mutex to deregister itself. The completion handler
  // keeps the connection, and with it the cancellation signal, alive until the spawned task has
  // let go of the signal's slot (a task that ends without suspending is resumed once more).
  auto ex = self->executor();
  asio::post(ex, [self = std::move(self)]() mutable {
    auto slot = self->cancel_.slot();
    auto ex = self->executor();
    auto task = run(self);
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(slot, [keep = std::move(self)](const std::exception_ptr&) {}));
  });
}

async::Task<void> Connection::run(std::shared_ptr<Connection> self) {
  try {
    co_await self->serve();
  } catch (const std::exception& e) {
    if (!self->forced_) self->state_->log->debug("connection ended: {}", e.what());
  }
  boost::system::error_code ec;
  self->stream_.socket().close(ec);
  self->state_->connection_ended(self->id_);
}

void Connection::begin_close() {
  closing_ = true;
  if (idle_) stream_.cancel();
}

void Connection::shed(std::int64_t since) {
  if (wait_began_ != since || closing_) return;
  shed_ = true;
  closing_ = true;
  boost::system::error_code ec;
  stream_.socket().close(ec);
}

void Connection::force_close() {
  closing_ = true;
  forced_ = true;
  cancel_.emit(asio::cancellation_type::terminal);
  boost::system::error_code ec;
  stream_.socket().close(ec);
}

async::Task<void> Connection::serve() {
  const auto& opt = state_->options;
  bool first = true;
  for (;;) {
    if (closing_ || state_->stopping) co_return;
    if (buffer_.size() == 0) {
      // Wait for the first byte of the next request: the head limit for a fresh connection,
      // the keep-alive limit between requests.
      idle_ = true;
      stream_.expires_after(first ? opt.head_timeout : opt.idle_timeout);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), as_tuple_awaitable);
      idle_ = false;
      if (ec) co_return;
      buffer_.commit(n);
    }
    first = false;
    if (closing_) co_return;

    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(opt.max_header_bytes));
    parser_->body_limit(boost::none);
    // Most heads arrive whole in one read: parse them in place, without another operation.
    boost::system::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == bhttp::error::need_more) {
      stream_.expires_after(opt.head_timeout);
      std::tie(ec, std::ignore) =
          co_await bhttp::async_read_header(stream_, buffer_, *parser_, as_tuple_awaitable);
    }
    if (ec) {
      if (auto refusal = refusal_for(ec, false)) co_await refuse(*refusal);
      co_return;
    }
    end_wait();
    // Closed to make room while its head arrived: the request is never run.
    if (shed_) co_return;
    if (auto refusal = check_head(parser_->get().base())) {
      co_await refuse(*refusal);
      co_return;
    }
    if (!co_await exchange()) co_return;
    begin_wait();
  }
}

async::Task<bool> Connection::exchange() {
  const auto start = Clock::now();
  auto& msg = parser_->get();
  continue_sent_ = false;
  body_failed_ = false;
  body_start_.reset();
  body_received_ = 0;
  body_error_.reset();
  Request request(msg.method(), std::string_view(msg.method_string()),
                  std::string_view(msg.target()), msg.version(), msg.base(), remote_, this);
  Reply reply;
  try {
    reply = co_await state_->router.dispatch(request);
  } catch (const std::exception& e) {
    if (forced_) throw;
    state_->log->error("{} {} handler failed: {}", request.method(), request.path(), e.what());
    reply = Reply::text(500, "internal server error");
  }

  bool keep = parser_->keep_alive() && !closing_ && !body_failed_;
  if (keep && !parser_->is_done()) {
    // A body the handler left unread: read past it when it is small, else close after the reply.
    // A client waiting for "100 Continue" may never send it.
    auto declared = declared_length();
    bool expects = beast::iequals(msg[bhttp::field::expect], "100-continue");
    if ((expects && !continue_sent_) || (declared && *declared - request.body_bytes_read() > kDrainCap))
      keep = false;
  }
  bool written = co_await write_reply(request, reply, keep);
  log_request(request, reply.status(), start);
  if (!written) co_return false;
  if (keep && !parser_->is_done()) keep = co_await drain_body(kDrainCap);
  // A body that ended the request early is logged once, with its cause.
  if (const HttpError* error = request.body_error() ? request.body_error() : body_error_ ? &*body_error_ : nullptr)
    state_->log->warn("{} {} answered {}: {}", request.method(), request.path(), reply.status(), error->message());
  if (!keep) {
    if (!parser_->is_done()) co_await linger_close();
    co_return false;
  }
  co_return true;
}

std::optional<std::uint64_t> Connection::declared_length() const {
  if (!parser_ || parser_->chunked()) return std::nullopt;
  auto n = parser_->content_length();
  if (!n) return std::uint64_t{0};
  return static_cast<std::uint64_t>(*n);
}

async::Task<Result<std::optional<std::string_view>, HttpError>> Connection::read_chunk() {
  using Out = Result<std::optional<std::string_view>, HttpError>;
  if (!parser_ || parser_->is_done()) co_return Out(std::optional<std::string_view>{});
  if (body_failed_) co_return Err(body_error_ ? *body_error_ : HttpError::body_read("the body already failed"));
  auto& msg = parser_->get();
  if (!continue_sent_ && msg.version() >= 11 &&
      beast::iequals(msg[bhttp::field::expect], "100-continue")) {
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(state_->options.write_timeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), as_tuple_awaitable);
    if (ec) {
      fail_body(HttpError::body_read(ec.message()));
      co_return Err(*body_error_);
    }
  }
  if (!chunk_buf_) chunk_buf_ = std::make_unique<char[]>(kChunkBuffer);
  const auto& opt = state_->options;
  if (!body_start_) body_start_ = Clock::now();
  for (;;) {
    auto& body = msg.body();
    body.data = chunk_buf_.get();
    body.size = kChunkBuffer;
    if (buffer_.size() > 0) {
      // The bytes at hand first, as many chunks of them as the body buffer takes: a body in tiny
      // chunks costs what the parser does, not a read per chunk. Whatever body bytes that gives
      // are handed on at once, though the bytes after them are not a whole chunk line yet.
      boost::system::error_code ec;
      parser_->eager(true);
      const std::size_t used = parser_->put(buffer_.data(), ec);
      parser_->eager(false);
      buffer_.consume(used);
      const std::size_t got = kChunkBuffer - body.size;
      body.data = nullptr;
      body_received_ += got;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && ec != bhttp::error::need_more) {
        auto refusal = refusal_for(ec, true);
        fail_body(HttpError::body_read(refusal ? std::string(refusal->reason) : ec.message()));
        co_return Err(*body_error_);
      }
      if (got > 0) co_return Out(std::optional<std::string_view>(std::string_view(chunk_buf_.get(), got)));
      if (parser_->is_done()) co_return Out(std::optional<std::string_view>{});
      if (!ec && used > 0) continue;  // chunk lines without data yet: parse on
      body.data = chunk_buf_.get();
      body.size = kChunkBuffer;
    }
    // Each read waits at most the idle time (the stream's own timeout, which closes it), and
    // never past the body's total deadline: a guard timer cancels the read then, leaving the
    // socket open for the 408.
    const auto deadline = body_deadline(*body_start_, body_received_, opt.body_timeout, opt.min_body_rate);
    stream_.expires_after(opt.idle_timeout);
    // The guard acts only while its own read waits: an expiry already queued when the read
    // completed must not cancel the next read, which has a deadline of its own.
    struct Guarded {
      bool reading = true;
      bool late = false;
    };
    auto read = std::make_shared<Guarded>();
    asio::steady_timer guard(stream_.get_executor());
    guard.expires_at(deadline);
    guard.async_wait([self = shared_from_this(), read](const boost::system::error_code& wec) {
      if (wec || !read->reading) return;
      read->late = true;
      boost::system::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, *parser_, as_tuple_awaitable);
    read->reading = false;
    guard.cancel();
    const bool late = read->late;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      if (forced_ || (is_cancel(ec) && !late)) {
        body_failed_ = true;
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      if (late) {
        fail_body(HttpError::body_timeout());
      } else if (auto refusal = refusal_for(ec, true)) {
        fail_body(HttpError::body_read(std::string(refusal->reason)));
      } else {
        fail_body(HttpError::body_read(ec.message()));
      }
      co_return Err(*body_error_);
    }
    std::size_t got = kChunkBuffer - body.size;
    body.data = nullptr;
    body_received_ += got;
    if (got > 0) co_return Out(std::optional<std::string_view>(std::string_view(chunk_buf_.get(), got)));
    if (parser_->is_done()) co_return Out(std::optional<std::string_view>{});
  }
}

void Connection::fail_body(HttpError error) {
  body_failed_ = true;
  if (!body_error_) body_error_ = std::move(error);
}

async::Task<bool> Connection::drain_body(std::uint64_t cap) {
  std::uint64_t seen = 0;
  while (!parser_->is_done()) {
    auto chunk = co_await read_chunk();
    if (!chunk.ok()) co_return false;
    if (!*chunk) break;
    seen += (*chunk)->size();
    if (seen > cap) co_return false;
  }
  co_return true;
}

async::Task<void> Connection::linger_close() {
  boost::system::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::array<char, 16 * 1024> scratch;
  std::uint64_t total = 0;
  const auto end = Clock::now() + kLingerTime;
  // The exchange is over: a shutdown that begins meanwhile ends the wait (begin_close()).
  idle_ = true;
  while (total < kLingerBytes) {
    stream_.expires_at(std::min(Clock::now() + kLingerIdle, end));
    auto [rec, n] = co_await stream_.async_read_some(asio::buffer(scratch), as_tuple_awaitable);
    if (rec) break;
    total += n;
  }
  idle_ = false;
}

async::Task<void> Connection::refuse(const InputRefusal& refusal) {
  const auto& msg = parser_->get();
  const std::string_view target(msg.target());
  boost::system::error_code ec;
  state_->log->warn("{} {} from {} refused {}: {}", std::string_view(msg.method_string()),
                    target.substr(0, target.find('?')), remote_.address().to_string(ec), refusal.status,
                    refusal.reason);
  co_await write_refusal(refusal.status, refusal.reason);
  // The client may still be sending: read a little of it, so it receives the answer, not a reset.
  co_await linger_close();
}

async::Task<void> Connection::write_refusal(unsigned status, std::string_view text) {
  bhttp::response<bhttp::buffer_body> res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.content_length(text.size());
  res.keep_alive(false);
  res.body().data = const_cast<char*>(text.data());
  res.body().size = text.size();
  res.body().more = false;
  stream_.expires_after(state_->options.write_timeout);
  co_await bhttp::async_write(stream_, res, as_tuple_awaitable);
}

async::Task<bool> Connection::write_reply(const Request& request, Reply& reply, bool& keep) {
  const bool head = request.verb() == bhttp::verb::head;
  unsigned status = reply.status();
  if (status < 100 || status > 999) {
    state_->log->error("{} {} reply refused: status {} is out of range", request.method(),
                       request.path(), status);
    reply = Reply::text(500, "internal server error");
    status = 500;
  }
  for (const auto& [name, value] : reply.headers()) {
    if (!valid_name(name) || !valid_value(value)) {
      state_->log->error("{} {} reply refused: {}", request.method(), request.path(),
                         HttpError::invalid_header(valid_name(name) ? name : "a header name").message());
      reply = Reply::text(500, "internal server error");
      break;
    }
  }
  status = reply.status();

  bhttp::response<bhttp::buffer_body> res;
  res.version(request.version() >= 11 ? 11 : 10);
  res.result(status);
  // A length the handler named: a HEAD answer's, or a stream's that is sent under it.
  std::optional<std::uint64_t> named_length;
  for (const auto& [name, value] : reply.headers()) {
    if (is_framing_or_hop(name)) {
      if (beast::iequals(name, "content-length")) named_length = parse_length(value);
      continue;
    }
    res.insert(name, value);
  }

  auto* source = std::get_if<std::unique_ptr<BodySource>>(&reply.body());
  const bool no_body = status_has_no_body(status);
  bool ok = true;
  if (source && *source && !no_body && !head) {
    if (named_length) {
      res.content_length(*named_length);
    } else if (res.version() >= 11) {
      res.chunked(true);
    } else {
      keep = false;  // close-delimited
    }
    res.keep_alive(keep);
    ok = co_await [&]() -> async::Task<bool> {
      bhttp::serializer<false, bhttp::buffer_body> sr(res);
      stream_.expires_after(state_->options.write_timeout);
      auto [ec, n] = co_await bhttp::async_write_header(stream_, sr, as_tuple_awaitable);
      if (ec) co_return false;
      std::uint64_t sent = 0;
      for (;;) {
        BodyChunk chunk = co_await (*source)->next();
        if (chunk.kind == BodyChunk::Kind::Error) {
          state_->log->warn("{} {} stream aborted: {}", request.method(), request.path(), chunk.error);
          co_return false;
        }
        const bool end = chunk.kind == BodyChunk::Kind::End;
        if (!end && chunk.data.empty()) continue;
        sent += chunk.data.size();
        if (named_length && (end ? sent != *named_length : sent > *named_length)) {
          state_->log->warn("{} {} stream aborted: the body {} its declared {} bytes", request.method(),
                            request.path(), end ? "ended short of" : "ran past", *named_length);
          co_return false;
        }
        res.body().data = end ? nullptr : const_cast<char*>(chunk.data.data());
        res.body().size = end ? 0 : chunk.data.size();
        res.body().more = !end;
        stream_.expires_after(state_->options.write_timeout);
        auto [wec, wn] = co_await bhttp::async_write(stream_, sr, as_tuple_awaitable);
        if (wec == bhttp::error::need_buffer) wec = {};
        if (wec) co_return false;
        if (end) co_return true;
      }
    }();
    source->reset();
    co_return ok;
  }
  if (source) source->reset();  // HEAD or a status without a body: the producer is not run

  std::string_view body = no_body ? std::string_view{} : reply.fixed_body();
  if (!no_body) {
    if (head && source) {
      // HEAD of a stream: its length when the handler named one.
      if (named_length) res.content_length(*named_length);
    } else {
      // A HEAD handler may name the length of the body it leaves out.
      const bool named = head && named_length && body.empty();
      res.content_length(named ? *named_length : body.size());
    }
  }
  res.keep_alive(keep);
  res.body().data = (head || body.empty()) ? nullptr : const_cast<char*>(body.data());
  res.body().size = head ? 0 : body.size();
  res.body().more = false;
  bhttp::serializer<false, bhttp::buffer_body> sr(res);
  stream_.expires_after(state_->options.write_timeout);
  boost::system::error_code ec;
  if (head) {
    std::tie(ec, std::ignore) = co_await bhttp::async_write_header(stream_, sr, as_tuple_awaitable);
  } else {
    std::tie(ec, std::ignore) = co_await bhttp::async_write(stream_, sr, as_tuple_awaitable);
  }
  co_return !ec;
}

void Connection::log_request(const Request& request, unsigned status, Clock::time_point start) {
  const auto level = state_->options.log_requests ? spdlog::level::info : spdlog::level::debug;
  if (!state_->log->should_log(level)) return;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  state_->log->log(level, "{} {} {} {:.3f}ms", request.method(), request.path(), status, ms);
}

}  // namespace common::http
