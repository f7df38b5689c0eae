// PlatformClient: the command line's client of the development platform server's HTTP/JSON API
// (health, key-value and document routes), each operation exactly one request on the shared
// libcurl client, with no cache and no retry. Names (namespace, key, collection) travel as single
// path segments; a reply outside 2xx is an error carrying the server's "error" text.
// Thread rule: immutable after construction; operations may run from several tasks at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/platform_client/error.hpp"
#include "cli/platform_client/kv_records.hpp"
#include "common/async/task.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace runtime::ops::web_apis {
class HttpClient;
}

namespace brisendal::platform_client {

template <class T>
using ClientResult = common::Result<T, ClientError>;
template <class T>
using ClientTask = common::async::Task<ClientResult<T>>;

// The tenant every key-value and document request names in "X-Tenant-Id".
inline constexpr const char* kTenantId = "dev-tenant";

class PlatformClient {
 public:
  // A client of the server at `base_url` ("http://localhost:3001"); trailing slashes are dropped
  // so that every operation's path starts with exactly one.
  explicit PlatformClient(std::string base_url);

  const std::string& base_url() const { return base_url_; }
  const std::string& tenant_id() const { return tenant_id_; }

  // GET /health without tenant header: true for a 2xx reply, false for any other; no reply is an
  // error. `limit` bounds the whole exchange (a listener that never answers is then an error);
  // without it the HTTP layer's default applies.
  ClientTask<bool> health(std::optional<std::chrono::milliseconds> limit = std::nullopt) const;

  // GET /api/kv/{namespace}/{key}: the stored value (a JSON null is a present value), nothing for
  // 404.
  ClientTask<std::optional<common::Json>> kv_get(std::string namespace_, std::string key) const;
  // PUT /api/kv/{namespace}/{key} with the value as body; never a time-to-live.
  ClientTask<void> kv_put(std::string namespace_, std::string key, common::Json value) const;
  // POST /api/kv/{namespace} with {} or {"prefix": prefix}: the first page of keys.
  ClientTask<KvListResponse> kv_list(std::string namespace_, std::optional<std::string> prefix) const;
  // DELETE /api/kv/{namespace}/{key}.
  ClientTask<void> kv_delete(std::string namespace_, std::string key) const;

  // POST /api/db/{collection} with {"filter": filter, "options": options}: the documents, in the
  // server's order; a reply that is not a JSON array is an error.
  ClientTask<std::vector<common::Json>> db_find(std::string collection, common::Json filter,
                                                common::Json options) const;
  // PUT /api/db/{collection} with the document: the reply's "id" when it is a JSON string, else "".
  ClientTask<std::string> db_insert_one(std::string collection, common::Json document) const;
  // DELETE /api/db/{collection}/delete with the filter as body.
  ClientTask<void> db_delete_one(std::string collection, common::Json filter) const;

 private:
  std::string base_url_;
  std::string tenant_id_;
  runtime::ops::web_apis::HttpClient* client_;
};

}  // namespace brisendal::platform_client
