// ErrorValue: a general error carrying a message and an optional chain of causes.
// Its text is its message; its debug form shows the whole chain.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace common {

class ErrorValue {
 public:
  ErrorValue() = default;
  explicit ErrorValue(std::string message) : message_(std::move(message)) {}
  ErrorValue(std::string message, ErrorValue cause)
      : message_(std::move(message)), cause_(std::make_shared<ErrorValue>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const ErrorValue* cause() const { return cause_.get(); }
  // The message alone (display form).
  const std::string& to_string() const { return message_; }
  // Message and every cause: "msg\n\nCaused by:\n    0: cause\n    1: ...".
  std::string debug() const;
  // Messages of the whole chain joined with ": ".
  std::string chain_text() const;

 private:
  std::string message_;
  std::shared_ptr<const ErrorValue> cause_;
};

}  // namespace common
