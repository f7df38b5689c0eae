/*
 * Buffers reads from a descriptor and serves them as lines or single bytes. line() and byte() take
 * from the same buffer, where start_ marks the first unread byte, and call fill() when it runs
 * short. fill() drops the used bytes, so positions computed before it may be stale afterwards. It
 * reports end of input as a plain false; the callers turn that into InputEnded or, in line(), into
 * a last line without a line end.
 */
#include "cli/console/input_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brisendal::console {

std::string PromptError::to_string() const {
  switch (kind) {
    case Kind::NoInput: return "no terminal or input to read answers from: " + detail;
    case Kind::InputEnded: return "input ended before an answer";
    case Kind::Interrupted: return "interrupted";
    case Kind::ReadFailed: return "failed to read the answer: " + detail;
  }
  return detail;
}

common::Result<bool, PromptError> InputReader::fill() {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    // A signal arrived before any data did: read again.
    if (errno == EINTR) continue;
    // A terminal that hung up reads as EIO: the input has ended.
    if (errno == EIO) return false;
    if (errno == EBADF) return common::Err(PromptError{PromptError::Kind::NoInput, std::strerror(errno)});
    return common::Err(PromptError{PromptError::Kind::ReadFailed, std::strerror(errno)});
  }
}

common::Result<std::string, PromptError> InputReader::line() {
  std::size_t scanned = start_;
  for (;;) {
    const auto end = buffer_.find('\n', scanned);
    if (end != std::string::npos) {
      std::string out = buffer_.substr(start_, end - start_);
      start_ = end + 1;
      if (!out.empty() && out.back() == '\r') out.pop_back();
      return out;
    }
    // Taken before fill() shifts the buffer. With "a\nbc" and start_ 2, the unread "bc" moves to
    // the front and the search resumes at index 2.
    scanned = buffer_.size() - start_;
    auto more = fill();
    if (!more) return common::Err(std::move(more).error());
    if (!*more) {
      // Only an empty rest is an error; "yes" without a line end is still returned as an answer.
      if (buffer_.size() == start_) return common::Err(PromptError{PromptError::Kind::InputEnded, {}});
      std::string out = buffer_.substr(start_);
      start_ = buffer_.size();
      if (!out.empty() && out.back() == '\r') out.pop_back();
      return out;
    }
    // `fill` moved the unread bytes to the front: continue scanning where the search stopped.
  }
}

common::Result<unsigned char, PromptError> InputReader::byte() {
  if (start_ == buffer_.size()) {
    auto more = fill();
    if (!more) return common::Err(std::move(more).error());
    if (!*more) return common::Err(PromptError{PromptError::Kind::InputEnded, {}});
  }
  return static_cast<unsigned char>(buffer_[start_++]);
}

}  // namespace brisendal::console
