// Reads answers from a file descriptor: whole lines (a terminal in its usual line mode, a pipe or
// a file) and, for selection lists on a terminal in raw mode, single bytes, from one buffer so that
// nothing read ahead is lost between the two. Thread rule: one thread at a time.
#pragma once

#include <string>

#include "cli/console/prompt_error.hpp"
#include "common/result.hpp"

namespace brisendal::console {

class InputReader {
 public:
  explicit InputReader(int fd) : fd_(fd) {}

  int fd() const { return fd_; }

  // The next line without its line end ("\n" or "\r\n"); a last line without a line end counts.
  // End of input before any byte of a line is InputEnded.
  common::Result<std::string, PromptError> line();
  // The next byte; end of input is InputEnded.
  common::Result<unsigned char, PromptError> byte();

 private:
  // Reads more into the buffer; false at end of input.
  common::Result<bool, PromptError> fill();

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
};

}  // namespace brisendal::console
