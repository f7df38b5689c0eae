/*
 * Runs a loopback HTTP server whose one fallback handler records each request and replies from a
 * table keyed by method and path. The table, the default reply and the record share one Script,
 * which the handler and the test's calls reach under its mutex. An answer set while the server
 * runs applies to lookups made after it.
 */
#include "common/http/testing/scripted_server.hpp"

#include <boost/algorithm/string/case_conv.hpp>

#include <stdexcept>

namespace common::http::testing {

struct ScriptedServer::Script {
  mutable std::mutex mutex;  // guards everything below
  std::map<std::pair<std::string, std::string>, ScriptedReply> answers;
  ScriptedReply others{404, "", ""};
  std::vector<RecordedRequest> seen;
};

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

ScriptedServer::ScriptedServer() : script_(std::make_shared<Script>()) {
  Router router;
  router.fallback([script = script_](Request& request) -> async::Task<Reply> {
    RecordedRequest seen;
    seen.method = std::string(request.method());
    seen.target = std::string(request.target());
    for (const auto& field : request.headers()) {
      seen.headers.emplace_back(boost::algorithm::to_lower_copy(std::string(field.name_string())),
                                std::string(field.value()));
    }
    // Read before locking, so the mutex is not held across a suspension that may resume on another
    // thread. A failed read leaves the body empty, and the request is still recorded and answered.
    auto body = co_await request.read_body();
    if (body) seen.body = std::move(body).value();
    const std::string path(request.path());
    ScriptedReply reply;
    {
      std::lock_guard lock(script->mutex);
      // With an answer for GET /a, a request for /a?x=1 matches it but is recorded as /a?x=1. The
      // lookup needs seen.method, so it precedes the move into the record.
      auto it = script->answers.find({seen.method, path});
      reply = it != script->answers.end() ? it->second : script->others;
      script->seen.push_back(std::move(seen));
    }
    Reply out = Reply::text(reply.status, std::move(reply.body), reply.content_type);
    if (reply.content_type.empty()) out.headers().clear();
    co_return out;
  });
  sched_ = std::make_unique<async::MultiThreadScheduler>(2);
  // Port 0 lets the system pick a free port, which port() reads back.
  auto bound = Server::bind(sched_->executor(),
                            {boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)},
                            std::move(router));
  if (!bound) throw std::runtime_error(bound.error().message());
  server_ = std::move(bound).value();
  server_->start();
}

ScriptedServer::~ScriptedServer() { async::block_on(sched_->executor(), server_->shutdown()); }

void ScriptedServer::answer(const std::string& method, const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(script_->mutex);
  // A second answer for the same pair replaces the first.
  script_->answers[{method, path}] = std::move(reply);
}

void ScriptedServer::answer_others(ScriptedReply reply) {
  std::lock_guard lock(script_->mutex);
  script_->others = std::move(reply);
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(script_->mutex);
  return script_->seen;
}

void ScriptedServer::clear_requests() {
  std::lock_guard lock(script_->mutex);
  script_->seen.clear();
}

std::uint16_t ScriptedServer::port() const { return server_->local_endpoints().front().port(); }

std::string ScriptedServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

}  // namespace common::http::testing
