// The report of a failed command: "Error: " and the message, then its causes under "Caused by:".
// Thread rule: pure; the entry writes it to standard error after the runtime has shut down.
#pragma once

#include <string>

#include "common/error_value.hpp"

namespace brisendal {

// "Error: <message>\n", and when the error has causes a blank line, "Caused by:" and one cause a
// line, outermost first: indented by four blanks when there is one, numbered from 0 in five
// columns followed by ": " when there are more. A cause's further lines line up with its first.
std::string error_report(const common::ErrorValue& error);

}  // namespace brisendal
