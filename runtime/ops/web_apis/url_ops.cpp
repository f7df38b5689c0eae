#include "runtime/ops/web_apis/url_ops.hpp"

#include <optional>
#include <string>

#include "runtime/ops/web_apis/url_parser.hpp"

namespace runtime::ops::web_apis {

host::OpResult op_url_parse(host::OpCall& call) {
  const std::string url = call.string_or_empty(0);
  std::optional<std::string> base;
  if (!call.is_nullish(1)) base = call.string_or_empty(1);

  auto parsed = url_parser::parse_components(
      url, base ? std::optional<std::string_view>(*base) : std::nullopt);
  if (!parsed.ok()) return host::fail(host::OpError::url(std::string(parsed.error().message())));

  url_parser::UrlComponents& c = *parsed;
  common::Json record = common::Json::object();
  record["href"] = std::move(c.href);
  record["protocol"] = std::move(c.protocol);
  record["hostname"] = std::move(c.hostname);
  record["port"] = std::move(c.port);
  record["pathname"] = std::move(c.pathname);
  record["search"] = std::move(c.search);
  record["hash"] = std::move(c.hash);
  record["host"] = std::move(c.host);
  record["origin"] = std::move(c.origin);
  return host::OpValue(std::move(record));
}

}  // namespace runtime::ops::web_apis
