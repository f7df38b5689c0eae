/*
 * Classifies each byte of a script as code, comment or string in one pass, and answers questions
 * about the code on top of that map. The helpers index `kind` with positions of the text, so each
 * needs the scan made from that same text. Literal contents are views into it, so the text must
 * outlive the scan. There is no parsing beyond this: the helpers look at neighbouring characters
 * and count brackets.
 */
#include "cli/commands/init/js_scan.hpp"

#include <cctype>

namespace brisendal::commands::init::js {
namespace {

// Bytes from 0x80 up belong to UTF-8 sequences and count as letters, so a name is not split at a
// non-ASCII character. The cast matters because isalnum is undefined for negative values.
bool ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

Scan scan(std::string_view text) {
  Scan s;
  s.kind.assign(text.size(), Kind::Code);
  // Open template literals: for each, the brace depth of its innermost ${...} part.
  std::vector<int> templates;
  int brace_depth = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto quoted = [&](std::size_t start, char quote, bool is_template) {
    // Marks a literal from `start` (its quote) up to its end or, for a template, up to "${".
    std::size_t j = start + 1;
    while (j < n) {
      const char c = text[j];
      if (c == '\\') {
        // Skips the escaped character, so `\'` does not end the literal. A backslash as the last
        // byte pushes `j` past the end, hence the min below.
        j += 2;
        continue;
      }
      if (c == quote) {
        ++j;
        break;
      }
      if (is_template && c == '$' && j + 1 < n && text[j + 1] == '{') break;
      // An unclosed quote ends at its line, which keeps one stray apostrophe from turning the rest
      // of the file into a string.
      if (!is_template && c == '\n') break;
      ++j;
    }
    j = std::min(j, n);
    for (std::size_t k = start; k < j; ++k) s.kind[k] = Kind::String;
    return j;
  };
  // A template's text from `from` (its backquote, or the '}' closing a ${...} part) up to its end
  // or into its next ${...} part; gives where scanning goes on.
  auto template_text = [&](std::size_t from) {
    const std::size_t end = quoted(from, '`', true);
    if (end < n && text[end] == '$') {
      // Both bytes of "${" are marked as string, and so is the closing '}' when the template
      // resumes. The pair is thereby invisible to the bracket checks.
      s.kind[end] = s.kind[end + 1] = Kind::String;
      // Stores the depth outside the part. At depth 1, "${" stores 1 and goes to 2; an inner `{`
      // and `}` go to 3 and back to 2, and only the '}' that returns to 1 resumes the template.
      templates.push_back(brace_depth++);
      return end + 2;
    }
    return end;
  };
  while (i < n) {
    const char c = text[i];
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      while (i < n && text[i] != '\n') s.kind[i++] = Kind::Comment;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const auto close = text.find("*/", i + 2);
      const std::size_t end = close == std::string_view::npos ? n : close + 2;
      while (i < end) s.kind[i++] = Kind::Comment;
    } else if (c == '\'' || c == '"') {
      const std::size_t end = quoted(i, c, false);
      // Literals cut off by a line end are not recorded. The length test keeps a lone quote at the
      // end of the text from serving as its own closing quote. Templates are not recorded either,
      // so a module name in backquotes is not found.
      if (end - i >= 2 && text[end - 1] == c)
        s.literals.push_back(Literal{i, end, text.substr(i + 1, end - i - 2)});
      i = end;
    } else if (c == '`') {
      i = template_text(i);
    } else if (c == '{') {
      ++brace_depth;
      ++i;
    } else if (c == '}') {
      --brace_depth;
      if (!templates.empty() && templates.back() == brace_depth) {
        // The end of a ${...} part: the template goes on.
        templates.pop_back();
        i = template_text(i);
      } else {
        ++i;
      }
    } else {
      ++i;
    }
  }
  return s;
}

std::vector<std::size_t> find_in_code(std::string_view text, const Scan& s, std::string_view needle) {
  std::vector<std::size_t> out;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    bool code = true;
    for (std::size_t k = at; k < at + needle.size() && code; ++k) code = s.kind[k] == Kind::Code;
    // Only the start is checked: "plugins" is not found in `myplugins` but is found in
    // `pluginsList`, so callers test what follows. `needle` must not be empty.
    const bool starts_word = at == 0 || !ident_char(text[at - 1]) || !ident_char(needle.front());
    if (code && starts_word) out.push_back(at);
  }
  return out;
}

bool names_identifier(std::string_view text, const Scan& s, std::string_view word) {
  for (std::size_t at : find_in_code(text, s, word)) {
    const std::size_t after = at + word.size();
    if (after < text.size() && ident_char(text[after])) continue;
    std::size_t k = after;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    if (k < text.size() && text[k] == ':') continue;  // an object key
    std::size_t b = at;
    while (b > 0 && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    if (b > 0 && text[b - 1] == '.') continue;  // a member
    return true;
  }
  return false;
}

bool brackets_balance(std::string_view text, const Scan& s) {
  std::string open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (s.kind[i] != Kind::Code) continue;
    const char c = text[i];
    if (c == '(' || c == '[' || c == '{') {
      open.push_back(c);
    } else if (c == ')' || c == ']' || c == '}') {
      const char want = c == ')' ? '(' : c == ']' ? '[' : '{';
      // The kind of bracket matters, not just the count: "([)]" fails at the ')' because '[' is on
      // top.
      if (open.empty() || open.back() != want) return false;
      open.pop_back();
    }
  }
  return open.empty();
}

std::optional<std::size_t> matching_close(std::string_view text, const Scan& s, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (s.kind[i] != Kind::Code) continue;
    const char c = text[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      // `open` must be the position of an opening bracket in code. For "[a(b)]" from 0 the depth
      // runs 1, 2, 1, 0 and the result is 6, one past the end. Kinds of brackets are not compared
      // here.
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

std::size_t statement_end(std::string_view text, const Literal& literal) {
  std::size_t end = literal.end;
  std::size_t k = end;
  auto skip_blanks = [&] {
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
  };
  skip_blanks();
  if (k < text.size() && text[k] == ')') {
    // In `require('vite');` the literal ends at 14, the ')' moves the end to 15 and the ';' to 16.
    // Blanks are passed over only to reach these two, so trailing blanks stay outside the
    // statement.
    end = ++k;
    skip_blanks();
  }
  if (k < text.size() && text[k] == ';') end = k + 1;
  return end;
}

}  // namespace brisendal::commands::init::js
