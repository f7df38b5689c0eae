/*
 * Builds the report as one string by following the chain of causes from the outermost error
 * inwards; a message may span several lines, and its further lines are indented to match.
 */
#include "cli/error_report.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace brisendal {
namespace {

// `text` with every line after the first indented by `indent` blanks.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    out.append(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return;
    out += '\n';
    out.append(indent, ' ');
    start = end + 1;
  }
}

}  // namespace

std::string error_report(const common::ErrorValue& error) {
  std::string out = "Error: " + error.message();
  std::vector<const common::ErrorValue*> causes;
  // Collected first because the layout depends on whether there is one cause or more.
  for (const common::ErrorValue* c = error.cause(); c != nullptr; c = c->cause()) causes.push_back(c);
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      out += '\n';
      if (causes.size() == 1) {
        out += "    ";
        append_indented(out, causes[i]->message(), 4);
      } else {
        // The index right-aligned in five columns plus ": " makes seven, hence the indent of 7 for
        // further lines.
        out += fmt::format("{:>5}: ", i);
        append_indented(out, causes[i]->message(), 7);
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace brisendal
