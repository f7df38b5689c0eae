/*
 * Runs one HTTP exchange on a libcurl handle that each thread keeps for itself. The request's
 * headers are checked and turned into a list, the options are set afresh, and during the transfer
 * the callbacks feed the upload and fill the response through pointers to locals of the call. The
 * callbacks also record how far the answer got, which decides afterwards between a response and an
 * error, and whether that error carries a status. An HTTP error status is still a response here;
 * judging it is left to the caller.
 */
#include "platform/storage/s3_client/http.hpp"

#include <curl/curl.h>

#include <strings.h>

#include <cstring>
#include <mutex>

namespace platform::storage::s3_client {

namespace {

// Refuses control characters, spaces, bytes outside ASCII and the HTTP separators, as well as an
// empty name.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// CR or LF would end the header line and begin another; NUL would cut it short, since the list
// takes C strings.
bool is_safe_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

struct Handle {
  CURL* curl = nullptr;
  Handle() {
    static std::once_flag once;
    // The global set-up must run once before the first handle exists, whichever thread gets there
    // first.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl = curl_easy_init();
  }
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

// libcurl reads the list during the transfer without owning it, so this object must outlive
// curl_easy_perform.
struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

struct Upload {
  std::span<const std::uint8_t> body;
  std::size_t offset = 0;
};

// A 100,000-byte body read through a 65,536-byte buffer goes out as 65,536 and then 34,464 bytes;
// a further call returns 0, the end of the body.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  std::size_t n = std::min(size * count, up->body.size() - up->offset);
  std::memcpy(buffer, up->body.data() + up->offset, n);
  up->offset += n;
  return n;
}

// What the callbacks of one transfer fill in.
struct Download {
  HttpResponse* response;
  bool head_complete = false;  // the answer's head has ended: what follows is its body
  bool out_of_memory = false;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* down = static_cast<Download*>(user);
  // No exception may cross libcurl's C frames: a body that cannot be held ends the transfer.
  try {
    down->response->body.append(data, size * count);
  } catch (const std::exception&) {
    down->out_of_memory = true;
    // A count below the one offered makes libcurl stop with a write error; the flag tells the
    // caller that memory was the cause.
    return 0;
  }
  return size * count;
}

void add_header_line(Download& down, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    down.response->headers.clear();  // a new answer (after "100 Continue")
    down.head_complete = false;
    return;
  }
  if (line.empty()) {
    down.head_complete = true;
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name(line.substr(0, colon));
  // HttpResponse::header() compares names exactly, so they are lowered once here.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  down.response->headers.emplace_back(std::move(name), std::string(value));
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* down = static_cast<Download*>(user);
  try {
    add_header_line(*down, std::string_view(data, size * count));
  } catch (const std::exception&) {
    down->out_of_memory = true;
    return 0;
  }
  return size * count;
}

}  // namespace

bool is_safe_header(std::string_view name, std::string_view value) { return is_token(name) && is_safe_value(value); }

const std::string* HttpResponse::header(std::string_view lower_name) const {
  // When a header was sent more than once, the first to arrive is returned.
  for (const auto& [k, v] : headers) {
    if (k == lower_name) return &v;
  }
  return nullptr;
}

common::Result<HttpResponse, TransportError> curl_perform(const HttpRequest& request) {
  Slist headers;
  bool has_content_type = false;
  for (const auto& [k, v] : request.headers) {
    if (!is_token(k) || !is_safe_value(v)) {
      return common::Err(TransportError{"invalid header " + std::string(is_token(k) ? k : "name"), false});
    }
    if (k.size() == 12 && strncasecmp(k.c_str(), "content-type", 12) == 0) has_content_type = true;
    // libcurl takes "name:" without a value as an order to drop that header; "name;" sends it with
    // an empty value.
    headers.add(v.empty() ? k + ";" : k + ": " + v);
  }
  // The bare colon stops libcurl from adding this header by itself, so an upload does not wait for
  // a "100 Continue" answer.
  headers.add("Expect:");
  if (!has_content_type) headers.add("Content-Type:");

  thread_local Handle handle;
  CURL* curl = handle.curl;
  if (curl == nullptr) return common::Err(TransportError{"could not create an HTTP handle", false});
  // Clears the options of this thread's previous transfer, whose pointers lead to locals that are
  // gone, but keeps its open connections for reuse.
  curl_easy_reset(curl);
  HttpResponse response;
  Download download{&response};
  Upload upload{request.body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // An object key may hold "/../"; folding it would ask for another path than the one that was
  // signed.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // Time-outs must work without signals, which are unsuitable in a process with many threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back as an ordinary 3xx response, because the signature covers the original
  // host and path.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   request.connect_timeout.count() > 0 ? static_cast<long>(request.connect_timeout.count()) : 10000L);
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  // Fewer than 1 byte per second for 60 seconds ends the transfer as a time-out, even when no
  // overall limit is set.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &download);
  if (request.method == "HEAD") {
    // A HEAD answer may state a Content-Length without sending a body; this keeps libcurl from
    // waiting for one.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT" || request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Upload mode sends PUT by default; naming the method lets POST use the same streamed body.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // A status means the answer's head arrived and the failure came while its body did.
    long status = 0;
    if (download.head_complete) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return common::Err(TransportError{std::move(text), rc == CURLE_OPERATION_TIMEDOUT, status,
                                      download.out_of_memory || rc == CURLE_OUT_OF_MEMORY});
  }
  // A connection closed inside the head is no answer (libcurl lets some of them pass).
  if (!download.head_complete) return common::Err(TransportError{"the answer ended inside its head", false});
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace platform::storage::s3_client
