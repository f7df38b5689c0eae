/*
 * Runs blocking HTTP requests over one reused libcurl easy handle and gathers the answer into a
 * CurlReply. send() configures the handle from scratch on each call; get(), del() and json() just
 * build a CurlRequest for it. While curl_easy_perform runs, libcurl calls on_body, on_header and
 * on_read, which reach the reply and the upload state through raw pointers. Those point at locals
 * of send(), so they are valid only until it returns.
 */
#include "dev_server/tests/curl_client.hpp"

#include <algorithm>
#include <cctype>

namespace dev_server::testing {

namespace {

size_t on_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl hands over one complete header line per call, the status line and the closing blank line
// included; lines without a colon are skipped. Any return value other than size * n would abort
// the transfer.
size_t on_header(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  auto* headers = static_cast<std::multimap<std::string, std::string>*>(out);
  if (line.starts_with("HTTP/")) headers->clear();  // a new reply (after 100 Continue)
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    headers->emplace(std::move(name), std::string(value));
  }
  return size * n;
}

// Upload state kept between on_read calls: the bytes of `pending` from `offset` on are still to be
// sent, and `done` means `produce` has returned false.
struct Producer {
  const std::function<bool(std::string&)>* produce;
  std::string pending;
  std::size_t offset = 0;
  bool done = false;
};

size_t on_read(char* buffer, size_t size, size_t n, void* user) {
  auto* p = static_cast<Producer*>(user);
  // A loop, because `produce` may return true with an empty piece, and returning 0 to libcurl
  // would end the upload there. Bytes left by the call that returns false are still sent.
  while (p->offset == p->pending.size() && !p->done) {
    p->pending.clear();
    p->offset = 0;
    if (!(*p->produce)(p->pending)) p->done = true;
  }
  if (p->offset == p->pending.size()) return 0;
  // A piece larger than libcurl's buffer goes out over several calls: 100000 bytes through a
  // 65536-byte buffer leave as 65536, then 34464.
  size_t take = std::min(size * n, p->pending.size() - p->offset);
  std::copy_n(p->pending.data() + p->offset, take, buffer);
  p->offset += take;
  return take;
}

}  // namespace

CurlClient::CurlClient(std::uint16_t port, std::string host)
    : curl_(curl_easy_init()), base_("http://" + host + ":" + std::to_string(port)) {}

CurlClient::~CurlClient() { curl_easy_cleanup(curl_); }

CurlReply CurlClient::send(const CurlRequest& request) {
  CurlReply reply;
  // Drops the options of the previous request but keeps the live connection.
  curl_easy_reset(curl_);
  std::string url = base_ + request.path;
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  // Stops libcurl from squashing ".." segments, so the server sees the path as written.
  curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.headers);
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
  // A header with nothing after the colon removes the one libcurl might add itself, here "Expect:
  // 100-continue".
  list = curl_slist_append(list, "Expect:");
  Producer producer{&request.produce, {}, 0, false};
  // At most one body source is used: the form wins over `produce`, which wins over `body`.
  if (request.mime != nullptr) {
    curl_easy_setopt(curl_, CURLOPT_MIMEPOST, request.mime);
  } else if (request.produce) {
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl_, CURLOPT_READDATA, &producer);
    list = curl_slist_append(list, "Transfer-Encoding: chunked");
  } else if (request.body) {
    // libcurl does not copy these bytes, so the request must outlive the transfer. The explicit
    // size lets the body hold NUL bytes.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  // NOBODY tells libcurl not to wait for a body; CUSTOMREQUEST would change just the method word.
  if (request.method == "HEAD") {
    curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error);
  reply.code = curl_easy_perform(curl_);
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);  // the buffer ends here
  if (reply.code != CURLE_OK) reply.error = error[0] != '\0' ? error : curl_easy_strerror(reply.code);
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
  // The handle refers to this list during the transfer, so it is freed only afterwards.
  curl_slist_free_all(list);
  return reply;
}

CurlReply CurlClient::get(std::string path, std::vector<std::string> headers) {
  return send({"GET", std::move(path), std::move(headers), std::nullopt, {}, nullptr});
}

CurlReply CurlClient::del(std::string path, std::vector<std::string> headers) {
  return send({"DELETE", std::move(path), std::move(headers), std::nullopt, {}, nullptr});
}

CurlReply CurlClient::json(std::string method, std::string path, std::string body, std::vector<std::string> headers) {
  bool typed = std::any_of(headers.begin(), headers.end(), [](const std::string& h) {
    return h.size() >= 13 && (h.compare(0, 13, "Content-Type:") == 0 || h.compare(0, 13, "content-type:") == 0);
  });
  if (!typed) headers.push_back("Content-Type: application/json");
  return send({std::move(method), std::move(path), std::move(headers), std::move(body), {}, nullptr});
}

}  // namespace dev_server::testing
