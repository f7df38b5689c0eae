// The base64 "data" of a JSON upload, read where it lies in the request body: where the record's
// top-level "data" string is, and that string's text with its JSON escapes undone, run by run, so
// the bytes it names reach storage without a second copy of the whole.
// Thread rule: pure functions; a DataRuns belongs to one reader and lives no longer than its text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace site::upload_body {

// A string token of a JSON text: [begin, end) holds both quotes.
struct StringToken {
  std::size_t begin = 0;
  std::size_t end = 0;
  // The text between the quotes, escapes not undone.
  std::string_view content(std::string_view text) const { return text.substr(begin + 1, end - begin - 2); }
};

// The string given for "data" at the top level of an upload record (the member "data" of an
// object, or the second element of an array), when the text up to it is well-formed JSON and the
// string itself is valid JSON (escapes, control characters, UTF-8). The text with that token
// replaced by "" then reads as the same record and fails, if at all, at the same place shifted by
// the token's length. nullopt when there is no such string: "data" is absent or not a string, or
// the text has a fault at or before it that only a full read describes.
std::optional<StringToken> find_data_string(std::string_view text);

// True when `content` is valid as the text between the quotes of a JSON string: no control
// character or unescaped quote, only JSON's escapes (with paired surrogates), well-formed UTF-8.
bool valid_string_content(std::string_view content);

// A text handed out in runs of bytes: a plain text in slices, or the content of a valid JSON
// string with its escapes undone, each run a slice of the content or the bytes of one escape.
class DataRuns {
 public:
  DataRuns(std::string_view text, bool json_escaped) : rest_(text), escaped_(json_escaped) {}

  // The next run of at most `max` bytes (an escape's few bytes come whole); empty at the end.
  // nullopt at a malformed escape (never for content that valid_string_content accepts).
  std::optional<std::string_view> next(std::size_t max);

 private:
  std::string_view rest_;
  bool escaped_;
  std::string escape_;  // the bytes of the last escape
};

}  // namespace site::upload_body
