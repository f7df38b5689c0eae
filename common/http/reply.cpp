/*
 * Builds the replies that handlers return and looks up their headers and fixed bytes. The text,
 * bytes and stream factories each put content-type first in the header list and move the body into
 * one variant; json() and from_error() go through text(). Header names keep the spelling they were
 * given, and only the lookups ignore case.
 */
#include "common/http/reply.hpp"

#include "common/http/body_budget.hpp"

#include <boost/beast/core/string.hpp>

namespace common::http {

namespace {
bool same_name(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }
}  // namespace

Reply Reply::text(unsigned status, std::string body, std::string_view content_type) {
  Reply r(status);
  r.headers_.emplace_back("content-type", std::string(content_type));
  r.body_ = std::move(body);
  return r;
}

Reply Reply::json(unsigned status, const Json& value) {
  return text(status, json_dump(value), "application/json");
}

Reply Reply::bytes(unsigned status, SharedBytes body, std::string_view content_type) {
  Reply r(status);
  r.headers_.emplace_back("content-type", std::string(content_type));
  r.body_ = std::move(body);
  return r;
}

Reply Reply::stream(unsigned status, std::unique_ptr<BodySource> source,
                    std::string_view content_type) {
  Reply r(status);
  r.headers_.emplace_back("content-type", std::string(content_type));
  r.body_ = std::move(source);
  return r;
}

Reply Reply::from_error(const HttpError& error) {
  Reply reply = text(error.status(), error.message());
  // Busy is the one kind that passes with time, so only it tells the client when to try again.
  if (error.kind() == HttpError::Kind::Busy) reply.header("retry-after", std::string(kBodyBudgetRetryAfter));
  return reply;
}

Reply& Reply::header(std::string name, std::string value) & {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::set_header(std::string_view name, std::string value) {
  std::erase_if(headers_, [&](const auto& h) { return same_name(h.first, name); });
  // The replacement goes to the end of the list, not to the place of the header it replaces.
  headers_.emplace_back(std::string(name), std::move(value));
  return *this;
}

std::optional<std::string_view> Reply::find_header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (same_name(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view Reply::fixed_body() const {
  if (const auto* s = std::get_if<std::string>(&body_)) return *s;
  if (const auto* b = std::get_if<SharedBytes>(&body_)) return b->bytes;
  // Reached for an empty body and for a stream, so a caller that must tell them apart has to look
  // at body().
  return {};
}

}  // namespace common::http
