/*
 * Fetches temporary credentials over HTTP from a container endpoint or from the instance metadata
 * service. Each loader first settles where to ask and which authorization header to send, then
 * both go through the same fetch and the same JSON parser. Nullopt means that the source is not
 * present here, whereas an error means that it is present but failed, and callers rely on that
 * difference. Errors start with the name of the source and leave out authorization tokens and
 * secret keys.
 */
#include "platform/storage/s3_client/remote_credentials.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/json.hpp"
#include "platform/storage/s3_client/credentials.hpp"
#include "platform/storage/s3_client/xml.hpp"

namespace platform::storage::s3_client {

using common::Err;

namespace {

constexpr std::string_view kContainerAgent = "http://169.254.170.2";
constexpr std::string_view kMetadataIpv4 = "http://169.254.169.254";
constexpr std::string_view kMetadataIpv6 = "http://[fd00:ec2::254]";
constexpr std::string_view kMetadataTokenLifetime = "21600";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The host of an absolute URL, brackets of an IPv6 literal removed, in lower case.
std::string host_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  // The authority ends at the first '/', '?' or '#'; without one the whole rest is taken. From
  // "user@host:8080/path" this leaves "user@host:8080", and the steps below reduce it to "host".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Text before the last '@' is user information, not the host: "localhost@other" names "other".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : lower(std::string(rest.substr(1, close - 1)));
  }
  return lower(std::string(rest.substr(0, rest.find(':'))));
}

common::Result<HttpResponse, std::string> fetch(const Transport& transport, std::string method, std::string url,
                                                Pairs headers) {
  HttpRequest request{std::move(method), std::move(url), std::move(headers), {}};
  // Both limits are set, because zero would leave the connection at the transport's default and
  // the exchange without an overall limit. An address where nobody answers then holds up the chain
  // for no longer than this.
  request.connect_timeout = kCredentialsEndpointTimeout;
  request.total_timeout = kCredentialsEndpointTimeout;
  auto response = transport(request);
  if (!response) return Err(response.error().message);
  return std::move(*response);
}

}  // namespace

namespace {

// GETs the credentials document at `url`; errors begin with the source's name.
CredentialsResult fetch_document(const Transport& transport, std::string_view source, std::string url,
                                 Pairs headers) {
  auto answer = fetch(transport, "GET", std::move(url), std::move(headers));
  if (!answer) return Err(fmt::format("{}: {}", source, answer.error()));
  if (answer->status != 200) {
    return Err(fmt::format("{}: the credentials request answered HTTP {}", source, answer->status));
  }
  auto credentials = parse_credentials_document(answer->body);
  if (!credentials) return Err(fmt::format("{}: {}", source, credentials.error()));
  return credentials;
}

}  // namespace

// Compares the whole host that host_of() cuts out, so a longer name that merely begins with
// "localhost" does not match.
bool is_trusted_credentials_host(std::string_view url) {
  std::string host = host_of(url);
  if (host == "localhost" || host == "::1" || host == "169.254.170.2" || host == "169.254.170.23" ||
      host == "fd00:ec2::23") {
    return true;
  }
  // 127.0.0.0/8, written as four decimal numbers.
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 && b < 256 && c < 256 &&
         d < 256;
}

CredentialsResult parse_credentials_document(std::string_view json) {
  auto doc = common::parse_json(json);
  if (!doc || !doc->is_object()) return Err(std::string("the answer is not a JSON object"));
  // A field that is missing, null or not a string counts as absent.
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = doc->find(name);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A document without a Code is accepted and judged by its keys alone.
  if (auto code = text("Code"); code && *code != "Success") {
    // The code is the service's own word ("AssumeRoleUnauthorizedAccess"), never a secret.
    return Err("the service answered " + *code);
  }
  auto id = text("AccessKeyId");
  auto secret = text("SecretAccessKey");
  if (!id || !secret || id->empty() || secret->empty()) {
    return Err(std::string("the answer lacks AccessKeyId or SecretAccessKey"));
  }
  Credentials credentials{std::move(*id), std::move(*secret), text("Token")};
  // Without an Expiration the credentials count as lasting, and CredentialCache never renews them.
  // A time that cannot be read is therefore an error rather than ignored.
  if (auto expiration = text("Expiration")) {
    auto seconds = parse_iso8601(*expiration);
    if (!seconds) return Err("the answer's Expiration is not a time: " + *expiration);
    credentials.expiration = std::chrono::system_clock::time_point(std::chrono::seconds(*seconds));
  }
  return credentials;
}

std::optional<CredentialsResult> load_container_credentials(const Transport& transport) {
  std::string url;
  if (auto full = non_empty_env("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    // The scheme is matched in any letter case, and substr() simply returns less when the value is
    // shorter. Plain http would carry the token and the keys unencrypted, so it is accepted only
    // for the hosts listed above.
    bool https = lower(full->substr(0, 8)) == "https://";
    bool http = lower(full->substr(0, 7)) == "http://";
    if (!https && !(http && is_trusted_credentials_host(*full))) {
      return Err(std::string(
          "container credentials: AWS_CONTAINER_CREDENTIALS_FULL_URI must use https or name a loopback host"));
    }
    url = std::move(*full);
  } else if (auto relative = non_empty_env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    // The variable may come with or without its leading slash: "v2/creds" and "/v2/creds" give the
    // same URL.
    url = std::string(kContainerAgent) + (relative->starts_with('/') ? "" : "/") + *relative;
  } else {
    return std::nullopt;
  }
  Pairs headers;
  std::optional<std::string> token;
  // The file wins over the variable and is read at each load, so a token replaced on disk is
  // picked up at the next renewal.
  if (auto file = non_empty_env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    std::ifstream in(*file);
    if (!in) return Err("container credentials: cannot read the authorization token file " + *file);
    std::ostringstream text;
    text << in.rdbuf();
    // Such a file often ends with a newline, which the header check below would refuse.
    token = trimmed(text.str());
  } else {
    token = non_empty_env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (token) {
    if (!is_safe_header("Authorization", *token)) {
      return Err(std::string("container credentials: the authorization token holds a line break"));
    }
    headers.emplace_back("Authorization", std::move(*token));
  }
  return fetch_document(transport, "container credentials", std::move(url), std::move(headers));
}

std::optional<CredentialsResult> load_instance_credentials(const Transport& transport) {
  // "true" counts in any letter case; any other value leaves the service enabled.
  if (lower(non_empty_env("AWS_EC2_METADATA_DISABLED").value_or("")) == "true") return std::nullopt;
  std::string base;
  if (auto endpoint = non_empty_env("AWS_EC2_METADATA_SERVICE_ENDPOINT")) {
    base = std::move(*endpoint);
  } else {
    base = lower(non_empty_env("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE").value_or("ipv4")) == "ipv6"
               ? std::string(kMetadataIpv6)
               : std::string(kMetadataIpv4);
  }
  while (base.ends_with('/')) base.pop_back();

  // A session token first; a service that refuses to issue one (an older or token-optional
  // service) is asked without it. No answer at all means there is no service here.
  Pairs headers;
  auto token = fetch(transport, "PUT", base + "/latest/api/token",
                     {{"x-aws-ec2-metadata-token-ttl-seconds", std::string(kMetadataTokenLifetime)}});
  if (!token) return std::nullopt;
  if (token->status == 200) {
    std::string value = trimmed(token->body);
    // The token goes back as a header value, so an empty one or one with a line break inside is
    // reported here, under the source's name, before any further request.
    if (value.empty() || !is_safe_header("x-aws-ec2-metadata-token", value)) {
      return Err(std::string("instance metadata: the session token is not usable"));
    }
    headers.emplace_back("x-aws-ec2-metadata-token", std::move(value));
  } else if (token->status != 403 && token->status != 404 && token->status != 405) {
    return Err(fmt::format("instance metadata: the token request answered HTTP {}", token->status));
  }

  const std::string roles_url = base + "/latest/meta-data/iam/security-credentials/";
  auto roles = fetch(transport, "GET", roles_url, headers);
  // The token request was answered, so the service exists; losing it now is an error and no longer
  // a reason to try elsewhere.
  if (!roles) return Err("instance metadata: " + roles.error());
  if (roles->status == 404) return std::nullopt;  // an instance without a role
  if (roles->status != 200) return Err(fmt::format("instance metadata: the role request answered HTTP {}", roles->status));
  // The answer lists one role per line and the first is used: "roleA\nroleB" gives "roleA".
  // Without a newline find() returns npos and the whole body is taken.
  std::string role = trimmed(std::string_view(roles->body).substr(0, roles->body.find('\n')));
  if (role.empty()) return std::nullopt;

  // The role name comes from an answer and becomes part of a path, so it is encoded first. The
  // same session token header, when there is one, goes with this request too.
  return fetch_document(transport, "instance metadata", roles_url + uri_encode(role, false), std::move(headers));
}

}  // namespace platform::storage::s3_client
