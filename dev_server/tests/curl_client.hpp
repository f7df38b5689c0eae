// Test support: a blocking libcurl client for the development platform server (one easy handle,
// kept alive between requests), with exact request headers and bodies, chunked uploads fed from a
// callback, and replies as status, lower-cased headers and body.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace dev_server::testing {

struct CurlReply {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  CURLcode code = CURLE_OK;
  std::string error;  // why the transfer failed, as libcurl says it (empty when it did not)

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  common::Json json() const { return common::Json::parse(body); }
};

struct CurlRequest {
  std::string method = "GET";
  std::string path;  // sent as is after the base ("/api/kv/a/b")
  std::vector<std::string> headers;
  std::optional<std::string> body;
  // A body sent chunked, taken from `produce` until it returns false (nothing set: no body).
  std::function<bool(std::string&)> produce;
  curl_mime* mime = nullptr;  // a multipart form (owned by the caller)
};

class CurlClient {
 public:
  explicit CurlClient(std::uint16_t port, std::string host = "127.0.0.1");
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  CurlReply send(const CurlRequest& request);
  CurlReply get(std::string path, std::vector<std::string> headers = {});
  CurlReply del(std::string path, std::vector<std::string> headers = {});
  // A JSON body with "Content-Type: application/json" unless `headers` names another.
  CurlReply json(std::string method, std::string path, std::string body, std::vector<std::string> headers = {});
  CURL* handle() { return curl_; }

 private:
  CURL* curl_;
  std::string base_;
};

}  // namespace dev_server::testing
