#include "common/http/multipart.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace common::http {

namespace {

using Kind = MultipartParser::Event::Kind;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_token_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 32 || u >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Parameters after the first ";" of a header value: name (lower-cased) and unquoted value.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_params(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> out;
  auto semi = v.find(';');
  if (semi == std::string_view::npos) return out;
  std::size_t i = semi + 1;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
    if (i >= v.size()) break;
    std::size_t start = i;
    while (i < v.size() && is_token_char(v[i])) ++i;
    std::string name = lower(v.substr(start, i - start));
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    if (name.empty() || i >= v.size() || v[i] != '=') return std::nullopt;
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        if (c == '\\' && i < v.size()) {
          value.push_back(v[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
    } else {
      start = i;
      while (i < v.size() && v[i] != ';') ++i;
      value = std::string(trim(v.substr(start, i - start)));
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// "UTF-8''na%C3%AFve.txt" (RFC 8187); only UTF-8 and ASCII values are taken.
std::optional<std::string> ext_value(std::string_view v) {
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  auto charset = v.substr(0, q1);
  if (!boost::beast::iequals(charset, "utf-8") && !boost::beast::iequals(charset, "us-ascii"))
    return std::nullopt;
  return percent_decode(v.substr(q2 + 1), false);
}

}  // namespace

Result<std::string, HttpError> multipart_boundary(std::string_view content_type) {
  auto semi = content_type.find(';');
  auto essence = trim(content_type.substr(0, semi));
  if (!boost::beast::iequals(essence, "multipart/form-data"))
    return Err(HttpError::multipart("the content type is not multipart/form-data"));
  auto params = parse_params(content_type);
  if (params) {
    for (auto& [name, value] : *params) {
      if (name == "boundary") {
        if (value.empty() || value.size() > 70)
          return Err(HttpError::multipart("the boundary must be 1 to 70 characters"));
        return std::move(value);
      }
    }
  }
  return Err(HttpError::multipart("the content type names no boundary"));
}

MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits)
    : delimiter_("\r\n--" + boundary), limits_(limits) {}

void MultipartParser::feed(std::string_view bytes) {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

Result<MultipartParser::Event, HttpError> MultipartParser::fail(std::string detail) {
  state_ = State::Failed;
  buf_.clear();
  pos_ = 0;
  return Err(HttpError::multipart(std::move(detail)));
}

Result<MultipartParser::Event, HttpError> MultipartParser::next() {
  for (;;) {
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    switch (state_) {
      case State::Failed: return Err(HttpError::multipart("the body is malformed"));
      case State::Done: return Event{Kind::Done, {}};

      case State::Preamble: {
        // The first delimiter may open the body without the CRLF in front of it.
        std::string_view first(delimiter_.data() + 2, delimiter_.size() - 2);
        std::size_t at = std::string_view::npos;
        std::size_t skip = 0;
        if (at_start_ && avail.substr(0, first.size()) == first) {
          at = 0;
          skip = first.size();
        } else if (at_start_ && avail.size() < first.size() && first.substr(0, avail.size()) == avail) {
          if (finished_) return fail("the body ended before its first part");
          return Event{Kind::NeedMore, {}};
        } else if (auto f = avail.find(delimiter_); f != std::string_view::npos) {
          at = f;
          skip = delimiter_.size();
        }
        if (at == std::string_view::npos) {
          if (finished_) return fail("the body holds no boundary");
          // Keep only what could still begin a delimiter.
          if (avail.size() >= delimiter_.size()) {
            pos_ += avail.size() - (delimiter_.size() - 1);
            at_start_ = false;
          }
          return Event{Kind::NeedMore, {}};
        }
        pos_ += at + skip;
        at_start_ = false;
        state_ = State::AfterDelimiter;
        continue;
      }

      case State::AfterDelimiter: {
        // "--" closes the body; else optional padding, then CRLF.
        if (avail.size() < 2) {
          if (finished_) return fail("the body ended after a boundary");
          return Event{Kind::NeedMore, {}};
        }
        if (avail.substr(0, 2) == "--") {
          state_ = State::Done;
          buf_.clear();
          pos_ = 0;
          return Event{Kind::Done, {}};
        }
        std::size_t i = 0;
        while (i < avail.size() && (avail[i] == ' ' || avail[i] == '\t')) ++i;
        if (i > 64) return fail("too much padding after a boundary");
        if (avail.size() < i + 2) {
          if (finished_) return fail("the body ended after a boundary");
          return Event{Kind::NeedMore, {}};
        }
        if (avail.substr(i, 2) != "\r\n") return fail("a boundary is not followed by CRLF");
        pos_ += i + 2;
        if (++parts_ > limits_.max_parts) return fail("too many parts");
        state_ = State::Headers;
        scan_from_ = 0;
        continue;
      }

      case State::Headers: {
        if (avail.size() < 2) {
          if (finished_) return fail("the body ended inside a part's headers");
          return Event{Kind::NeedMore, {}};
        }
        std::size_t end = 0;        // the header lines, each with its CRLF
        std::size_t block_len = 2;  // plus the empty line
        if (avail.substr(0, 2) != "\r\n") {
          auto f = avail.find("\r\n\r\n", scan_from_);
          if (f == std::string_view::npos) {
            // A block within the limit would show its end in max + 2 bytes.
            if (avail.size() >= limits_.max_part_header_bytes + 2)
              return fail("a part's headers are too large");
            if (finished_) return fail("the body ended inside a part's headers");
            scan_from_ = avail.size() - 3 > avail.size() ? 0 : avail.size() - 3;
            return Event{Kind::NeedMore, {}};
          }
          end = f + 2;
          block_len = f + 4;
        }
        if (end > limits_.max_part_header_bytes) return fail("a part's headers are too large");
        if (auto r = parse_headers(avail.substr(0, end)); !r.ok()) return fail(r.error().detail());
        pos_ += block_len;
        state_ = State::Body;
        return Event{Kind::PartBegin, {}};
      }

      case State::Body: {
        auto f = avail.find(delimiter_);
        if (f == 0) {
          pos_ += delimiter_.size();
          state_ = State::AfterDelimiter;
          return Event{Kind::PartEnd, {}};
        }
        if (f != std::string_view::npos) {
          pos_ += f;
          return Event{Kind::Data, avail.substr(0, f)};
        }
        // Hold back what could be the start of a delimiter.
        std::size_t keep = std::min(avail.size(), delimiter_.size() - 1);
        // Only a tail that matches a delimiter prefix has to wait.
        while (keep > 0 && avail.substr(avail.size() - keep) != std::string_view(delimiter_).substr(0, keep)) --keep;
        std::size_t safe = avail.size() - keep;
        if (safe > 0) {
          pos_ += safe;
          return Event{Kind::Data, avail.substr(0, safe)};
        }
        if (finished_) return fail("the body ended inside a part");
        return Event{Kind::NeedMore, {}};
      }
    }
  }
}

Result<void, HttpError> MultipartParser::parse_headers(std::string_view block) {
  part_ = PartHeaders{};
  std::optional<std::string> ext_filename;
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    auto line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      // Obsolete line folding continues the previous header.
      if (part_.headers.empty()) return Err(HttpError::multipart("a part header starts with a space"));
      part_.headers.back().second.append(" ").append(trim(line));
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return Err(HttpError::multipart("a part header has no name"));
    auto name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char))
      return Err(HttpError::multipart("a part header name is not a token"));
    part_.headers.emplace_back(lower(name), std::string(trim(line.substr(colon + 1))));
  }
  for (const auto& [name, value] : part_.headers) {
    if (name == "content-type" && !part_.content_type) {
      part_.content_type = value;
    } else if (name == "content-disposition") {
      auto params = parse_params(value);
      if (!params) return Err(HttpError::multipart("a content-disposition cannot be read"));
      for (auto& [pname, pvalue] : *params) {
        if (pname == "name") part_.name = pvalue;
        else if (pname == "filename") part_.filename = pvalue;
        else if (pname == "filename*") ext_filename = ext_value(pvalue);
      }
    }
  }
  if (ext_filename) part_.filename = std::move(ext_filename);
  return {};
}

ParsedForm parse_form(std::string_view body, std::string boundary, MultipartLimits limits) {
  ParsedForm out;
  MultipartParser parser(std::move(boundary), limits);
  parser.feed(body);
  parser.finish();
  std::optional<FormPart> current;
  for (;;) {
    auto event = parser.next();
    if (!event) {
      out.error = std::move(event).error();
      return out;
    }
    switch (event->kind) {
      case Kind::PartBegin: current.emplace(FormPart{parser.part(), {}}); break;
      case Kind::Data:
        if (current) current->data.append(event->data);
        break;
      case Kind::PartEnd:
        if (current) out.parts.push_back(std::move(*current));
        current.reset();
        break;
      case Kind::Done: return out;
      case Kind::NeedMore: return out;  // cannot happen after finish(): the parser fails instead
    }
  }
}

Result<MultipartReader, HttpError> MultipartReader::open(Request& request, MultipartLimits limits) {
  auto ct = request.header("content-type");
  if (!ct) return Err(HttpError::multipart("the request has no content type"));
  auto boundary = multipart_boundary(*ct);
  if (!boundary.ok()) return Err(std::move(boundary).error());
  return MultipartReader(request, std::move(boundary).value(), limits);
}

async::Task<Result<MultipartParser::Event, HttpError>> MultipartReader::pump() {
  for (;;) {
    auto ev = parser_.next();
    if (!ev.ok() || ev->kind != Kind::NeedMore) co_return ev;
    auto chunk = co_await request_->read_chunk();
    if (!chunk.ok()) co_return Err(std::move(chunk).error());
    if (*chunk) {
      parser_.feed(**chunk);
    } else {
      parser_.finish();
    }
  }
}

async::Task<Result<std::optional<PartHeaders>, HttpError>> MultipartReader::next_part() {
  using Out = Result<std::optional<PartHeaders>, HttpError>;
  for (;;) {
    if (done_) co_return Out(std::optional<PartHeaders>{});
    auto ev = co_await pump();
    if (!ev.ok()) co_return Err(std::move(ev).error());
    switch (ev->kind) {
      case Kind::PartBegin:
        in_part_ = true;
        co_return Out(std::optional<PartHeaders>(parser_.part()));
      case Kind::Done: done_ = true; break;
      case Kind::PartEnd: in_part_ = false; break;
      default: break;  // data of a part left unread
    }
  }
}

async::Task<Result<std::optional<std::string_view>, HttpError>> MultipartReader::read_chunk() {
  using Out = Result<std::optional<std::string_view>, HttpError>;
  if (!in_part_) co_return Out(std::optional<std::string_view>{});
  for (;;) {
    auto ev = co_await pump();
    if (!ev.ok()) co_return Err(std::move(ev).error());
    if (ev->kind == Kind::Data) {
      if (ev->data.empty()) continue;
      co_return Out(std::optional<std::string_view>(ev->data));
    }
    // PartEnd (Done and PartBegin cannot come inside a part).
    in_part_ = false;
    co_return Out(std::optional<std::string_view>{});
  }
}

async::Task<Result<std::string, HttpError>> MultipartReader::read_all() {
  std::string out;
  for (;;) {
    auto chunk = co_await read_chunk();
    if (!chunk.ok()) co_return Err(std::move(chunk).error());
    if (!*chunk) co_return out;
    out.append(**chunk);
  }
}

}  // namespace common::http
