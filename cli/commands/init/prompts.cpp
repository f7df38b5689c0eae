/*
 * Asks the user what init needs to know: a yes or no, the framework, the project name. Each prompt
 * loops over ask(), which writes the question, flushes and reads one trimmed line, until the
 * answer is usable or the streams fail. A blank line and the end of input reach the prompts as
 * different values: the first two take their default for both, while the name prompt asks again
 * after a blank line and fails at the end.
 */
#include <algorithm>
#include <cctype>
#include <string_view>

#include "cli/commands/init/init.hpp"
#include "platform/storage/key.hpp"
#include "platform/unicode.hpp"

namespace brisendal::commands::init {
namespace {

using common::ErrorValue;

std::string trimmed(std::string_view s) {
  // The cast matters: isspace is undefined for negative values, which the bytes of a non-ASCII
  // name can have where char is signed.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Writes the prompt, flushes, and reads one line; nullopt at the end of input.
common::Result<std::optional<std::string>, ErrorValue> ask(std::string_view prompt, std::istream& in, std::ostream& out) {
  out << prompt << std::flush;
  // Checked after the flush, so a prompt that could not be shown is not followed by a wait for
  // input.
  if (!out) return common::Err(ErrorValue("standard output could not be written"));
  std::string line;
  if (!std::getline(in, line)) {
    // getline also fails at a plain end of input; bad() singles out a real read error. A last line
    // without a line end still counts as an answer, and the next call reports the end.
    if (in.bad()) return common::Err(ErrorValue("standard input could not be read"));
    return std::optional<std::string>();
  }
  return std::optional<std::string>(trimmed(line));
}

// A whole number as the prompt takes it: digits, one optional leading '+', at most 2^64-1.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161, a final 5 gives
    // exactly 2^64-1 and passes; for a final 6 the bound drops to 1844674407370955160 and the
    // number is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Judges code points, not bytes, so a multi-byte letter is tested as one character. An empty name
// would pass; get_project_name turns it away first.
bool valid_name_chars(std::string_view name) {
  if (!platform::unicode::is_valid_utf8(name)) return false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char32_t c = platform::unicode::next_code_point(name, pos);
    if (c == '-' || c == '_') continue;
    if (!platform::unicode::is_alphanumeric(c)) return false;
  }
  return true;
}

}  // namespace

common::Result<bool, ErrorValue> prompt_yes_no(const std::string& question, bool default_yes, std::istream& in,
                                               std::ostream& out) {
  const std::string prompt = question + " [" + (default_yes ? "Y/n" : "y/N") + "]: ";
  for (;;) {
    auto answer = ask(prompt, in, out);
    if (!answer.ok()) return common::Err(std::move(answer).error());
    // The end of input becomes "" and takes the default, which also ends the loop when input runs
    // out after an unusable answer.
    std::string a = answer->value_or("");
    std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return std::tolower(c); });
    if (a.empty()) return default_yes;
    if (a == "y" || a == "yes") return true;
    if (a == "n" || a == "no") return false;
    out << "Please enter 'y' for yes or 'n' for no.\n";
  }
}

common::Result<Framework, ErrorValue> select_framework(std::istream& in, std::ostream& out) {
  out << "Select a framework:\n  1. SvelteKit\n  2. Next.js (coming soon)\n";
  for (;;) {
    auto answer = ask("Choose framework [1]: ", in, out);
    if (!answer.ok()) return common::Err(std::move(answer).error());
    const std::string a = answer->value_or("");
    if (a.empty()) return Framework::SvelteKit;
    const auto n = parse_count(a);
    if (!n) {
      out << "Please enter a valid number.\n";
      continue;
    }
    // "+1" and "01" both arrive as 1. A 2 passes this range check but is turned down below, and
    // the question is asked again.
    if (*n == 0 || *n > 2) {
      out << "Please enter a number between 1 and 2.\n";
      continue;
    }
    if (*n == 1) return Framework::SvelteKit;
    out << "Next.js is not available yet. Please choose SvelteKit for now.\n";
  }
}

common::Result<std::string, ErrorValue> get_project_name(const std::filesystem::path& target, std::istream& in,
                                                         std::ostream& out) {
  if (std::string name = target_name(target); !name.empty()) {
    if (name.front() == '-')
      return common::Err(ErrorValue("Invalid project name", ErrorValue("a project name cannot begin with '-': " + name)));
    return name;
  }
  for (;;) {
    auto answer = ask("Project name: ", in, out);
    if (!answer.ok()) return common::Err(std::move(answer).error());
    // Must come before the optional is dereferenced, and must fail rather than retry: later reads
    // would meet the same end and the loop would not stop.
    if (!answer->has_value())
      return common::Err(ErrorValue("No project name given", ErrorValue("standard input ended")));
    const std::string& name = **answer;
    if (name.empty()) {
      out << "Please enter a project name.\n";
    } else if (name.front() == '-') {
      out << "Project name cannot begin with '-'.\n";
    } else if (!valid_name_chars(name)) {
      out << "Project name can only contain letters, numbers, hyphens, and underscores.\n";
    } else {
      return name;
    }
  }
}

}  // namespace brisendal::commands::init
