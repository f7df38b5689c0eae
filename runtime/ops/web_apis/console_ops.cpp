/*
 * Writes console messages as whole lines to a file descriptor and converts between script strings
 * and base64. The console ops differ only in descriptor and prefix: they pass through console_op,
 * which coerces the argument, into write_console_line, which serialises output with one
 * process-wide mutex. The base64 pair treats characters U+0000 to U+00FF as single bytes and does
 * not touch that lock.
 */
#include "runtime/ops/web_apis/console_ops.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/base64.hpp"

namespace runtime::ops::web_apis {

namespace {

// A function-local static is built on first use, thread-safely, so the lock does not depend on
// static initialisation order.
std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

// A closed pipe must lose the line, not end the process.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// A failed conversion leaves through HOST_TRY before anything is written, so no partial line
// appears.
host::OpResult console_op(host::OpCall& call, int fd, std::string_view prefix) {
  HOST_TRY(message, call.string_coerced(0));
  write_console_line(fd, prefix, message);
  return host::OpValue{};
}

// Decodes one code point of valid UTF-8 at `i` and advances `i`.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead byte gives the number of continuation bytes, and the shifted mask strips its length
  // bits. For 0xC3 0xA9, extra is 1 and the mask 0x1F, so cp starts at 3 and becomes (3 << 6) |
  // 0x29 = 0xE9.
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
  std::uint32_t cp = b0 & (0x3F >> extra);
  ++i;
  for (; extra > 0 && i < s.size(); --extra, ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return cp;
}

}  // namespace

void write_console_line(int fd, std::string_view prefix, std::string_view message) {
  ignore_sigpipe_once();
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix).append(message).push_back('\n');
  // Held across the flush and all partial writes; releasing it between writes would let another
  // thread's line land inside this one.
  std::lock_guard lock(console_mutex());
  // Keep order with anything the process wrote through stdio.
  std::fflush(fd == STDERR_FILENO ? stderr : stdout);
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      // An interrupted write has transferred nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      return;  // the line is lost
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

host::OpResult op_console_log(host::OpCall& call) { return console_op(call, STDOUT_FILENO, ""); }
host::OpResult op_console_error(host::OpCall& call) { return console_op(call, STDERR_FILENO, ""); }
host::OpResult op_console_warn(host::OpCall& call) {
  return console_op(call, STDERR_FILENO, "WARN: ");
}
host::OpResult op_console_info(host::OpCall& call) {
  return console_op(call, STDOUT_FILENO, "INFO: ");
}
host::OpResult op_console_debug(host::OpCall& call) {
  return console_op(call, STDOUT_FILENO, "DEBUG: ");
}

host::OpResult op_btoa(host::OpCall& call) {
  v8::Local<v8::Value> arg = call.arg(0);
  // Fast path: a string of Latin-1 characters is its own byte string.
  if (arg->IsString()) {
    v8::Local<v8::String> s = arg.As<v8::String>();
    if (s->ContainsOnlyOneByte()) {
      // With only one-byte characters, Length() is also the byte count. The buffer has no room for
      // a terminator, hence NO_NULL_TERMINATION.
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(s->Length()));
      s->WriteOneByte(call.isolate(), bytes.data(), 0, s->Length(),
                      v8::String::NO_NULL_TERMINATION);
      return host::OpValue(common::base64::encode(bytes));
    }
  }
  // Reached by non-strings and by strings with a character above U+00FF. The number 12 is encoded
  // as the text "12", while a euro sign (U+20AC) fails below with code point 8364.
  HOST_TRY(text, call.string_coerced(0));
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::uint32_t cp = next_code_point(text, i);
    if (cp > 0xFF) {
      return host::fail(host::OpError::invalid_input("Invalid character for btoa: code point " +
                                                     std::to_string(cp)));
    }
    bytes.push_back(static_cast<char>(cp));
  }
  return host::OpValue(common::base64::encode(std::string_view(bytes)));
}

host::OpResult op_atob(host::OpCall& call) {
  HOST_TRY(text, call.string_coerced(0));
  auto decoded = common::base64::decode(text);
  if (!decoded.ok()) {
    return host::fail(host::OpError::invalid_input("Invalid base64 input: " + decoded.error()));
  }
  const std::vector<std::uint8_t>& bytes = *decoded;
  // Must come before the cast to int in the V8 call, which could not hold a larger size.
  if (bytes.size() > static_cast<std::size_t>(v8::String::kMaxLength)) {
    return host::fail(host::OpError::range("Invalid string length"));
  }
  v8::Local<v8::String> out;
  if (!v8::String::NewFromOneByte(call.isolate(), bytes.data(), v8::NewStringType::kNormal,
                                  static_cast<int>(bytes.size()))
           .ToLocal(&out)) {
    return host::fail(host::OpError::range("Invalid string length"));
  }
  call.info().GetReturnValue().Set(out);
  return host::OpValue{};
}

}  // namespace runtime::ops::web_apis
