// Host parsing of the WHATWG URL Standard: IPv6, IPv4 in all its number forms, opaque hosts and
// domains (domain-to-ASCII through ICU UTS #46). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "runtime/ops/web_apis/url_parser.hpp"

namespace runtime::ops::web_apis::url_host {

// Parses a host and returns its serialised form ("[::1]", "127.0.0.1", "example.com", or the
// percent-encoded opaque host). `input` is valid UTF-8. `is_opaque` is true for non-special URLs.
common::Result<std::string, url_parser::UrlError> parse_host(std::string_view input, bool is_opaque);

// Domain-to-ASCII with UseSTD3ASCIIRules, CheckHyphens and VerifyDnsLength off, CheckBidi and
// CheckJoiners on, non-transitional. `domain` is valid UTF-8.
common::Result<std::string, url_parser::UrlError> domain_to_ascii(std::string_view domain);

}  // namespace runtime::ops::web_apis::url_host
