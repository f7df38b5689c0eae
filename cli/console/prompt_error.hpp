// The prompt facility's error: no input to read answers from, input that ended, a user who
// pressed Ctrl+C in a selection list, or a failed read. Thread rule: a plain value.
#pragma once

#include <string>

namespace brisendal::console {

struct PromptError {
  enum class Kind { NoInput, InputEnded, Interrupted, ReadFailed };
  Kind kind = Kind::InputEnded;
  std::string detail;  // the system's text (NoInput, ReadFailed)

  // "no terminal or input to read answers from: {detail}", "input ended before an answer",
  // "interrupted", "failed to read the answer: {detail}".
  std::string to_string() const;
};

}  // namespace brisendal::console
