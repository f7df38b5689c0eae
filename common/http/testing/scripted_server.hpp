// Test support: an HTTP server on 127.0.0.1 (the product's HTTP layer, its own scheduler) that
// answers from a script and records every request it sees, for replies a real server never gives.
// Thread rule: script and read the record from the test thread; requests are recorded under a
// mutex from the server's threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async/scheduler.hpp"
#include "common/http/server.hpp"

namespace common::http::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as received: path and query, still percent-encoded
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, arrival order
  std::string body;

  // The first value of a header (name in lower case), if sent.
  std::optional<std::string> header(const std::string& name) const;
};

struct ScriptedReply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Answers `method` on the path part of the target (query left out) with `reply`.
  void answer(const std::string& method, const std::string& path, ScriptedReply reply);
  // The reply to everything without its own answer (at first: 404, empty).
  void answer_others(ScriptedReply reply);

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT"
  std::string base_url() const;

 private:
  struct Script;
  std::shared_ptr<Script> script_;
  std::unique_ptr<async::MultiThreadScheduler> sched_;
  std::shared_ptr<Server> server_;
};

}  // namespace common::http::testing
