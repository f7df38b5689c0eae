// multipart/form-data: a streaming parser that takes body bytes in pieces of any size and yields
// part heads and data as they complete (memory bounded by the part head limit plus the pieces fed),
// and MultipartReader, which pulls a request's body through it.
// Thread rule: both are used by one task at a time; a MultipartReader lives inside its handler.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/task.hpp"
#include "common/http/error.hpp"
#include "common/http/request.hpp"
#include "common/result.hpp"

namespace common::http {

struct PartHeaders {
  // The content-disposition "name"; empty when the part has none.
  std::string name;
  // The content-disposition "filename" ("filename*" when both are given), if any.
  std::optional<std::string> filename;
  // The part's own content-type, if any.
  std::optional<std::string> content_type;
  // Every header line of the part, names lower-cased, in order.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct MultipartLimits {
  // Bytes of one part's header block.
  std::size_t max_part_header_bytes = 16 * 1024;
  // Parts in one body.
  std::size_t max_parts = 10'000;
};

// The boundary of a "multipart/form-data; boundary=..." content type; Multipart error otherwise.
Result<std::string, HttpError> multipart_boundary(std::string_view content_type);

class MultipartParser {
 public:
  struct Event {
    enum class Kind {
      NeedMore,   // feed() more bytes, or finish()
      PartBegin,  // part() holds the new part's headers
      Data,       // `data` (valid until the next feed()) belongs to the current part
      PartEnd,
      Done,       // the closing delimiter was seen; anything after it is ignored
    };
    Kind kind = Kind::NeedMore;
    std::string_view data;
  };

  explicit MultipartParser(std::string boundary, MultipartLimits limits = {});

  // Appends body bytes; call after next() answered NeedMore.
  void feed(std::string_view bytes);
  // The body has ended; next() then fails unless the closing delimiter was seen.
  void finish() { finished_ = true; }
  // The next event; Multipart error for a malformed body (the parser is then unusable).
  Result<Event, HttpError> next();
  // Headers of the current part (after PartBegin).
  const PartHeaders& part() const { return part_; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Done, Failed };
  Result<Event, HttpError> fail(std::string detail);
  Result<void, HttpError> parse_headers(std::string_view block);

  std::string delimiter_;  // "\r\n--" + boundary
  MultipartLimits limits_;
  std::string buf_;
  std::size_t pos_ = 0;        // consumed bytes of buf_
  std::size_t scan_from_ = 0;  // where a header-end search resumes (offset from pos_)
  State state_ = State::Preamble;
  bool finished_ = false;
  bool at_start_ = true;  // nothing of the body consumed yet
  std::size_t parts_ = 0;
  PartHeaders part_;
};

// One part of a form held in memory.
struct FormPart {
  PartHeaders headers;
  std::string data;
};

// A whole body parsed at once: the parts that came whole, in order, and the first fault (a
// malformed or cut-off body) when there was one; the parts before a fault are kept.
struct ParsedForm {
  std::vector<FormPart> parts;
  std::optional<HttpError> error;
};
ParsedForm parse_form(std::string_view body, std::string boundary, MultipartLimits limits = {});

// Reads a request's multipart/form-data body part by part, under the request's body limit
// (its BodyTooLarge and BodyRead errors come through unchanged).
class MultipartReader {
 public:
  // Multipart error when the request is not multipart/form-data with a boundary.
  static Result<MultipartReader, HttpError> open(Request& request, MultipartLimits limits = {});

  // The next part's headers, passing over what is left of the current part; nullopt after the
  // last part.
  async::Task<Result<std::optional<PartHeaders>, HttpError>> next_part();
  // The next piece of the current part's data (valid until the next call); nullopt at its end.
  async::Task<Result<std::optional<std::string_view>, HttpError>> read_chunk();
  // The rest of the current part's data.
  async::Task<Result<std::string, HttpError>> read_all();

 private:
  MultipartReader(Request& request, std::string boundary, MultipartLimits limits)
      : request_(&request), parser_(std::move(boundary), limits) {}
  async::Task<Result<MultipartParser::Event, HttpError>> pump();

  Request* request_;
  MultipartParser parser_;
  bool in_part_ = false;
  bool done_ = false;
};

}  // namespace common::http
