// A small scanner for JavaScript and TypeScript configuration files: tells code from comments and
// string literals, so that edits match only code (a `sveltekit()` in a comment is no call) and
// module names only as string literals. Template literals and their ${...} parts are handled;
// regular-expression literals are taken for code. Thread rule: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisendal::commands::init::js {

enum class Kind : unsigned char { Code, Comment, String };

// A string literal of the code: its quotes at `begin` and `end - 1`, its text between them.
struct Literal {
  std::size_t begin;
  std::size_t end;
  std::string_view content;
};

struct Scan {
  std::vector<Kind> kind;  // one per byte of the text
  std::vector<Literal> literals;
};

Scan scan(std::string_view text);

// Where `needle` starts and lies wholly in code, in order.
std::vector<std::size_t> find_in_code(std::string_view text, const Scan& s, std::string_view needle);

// Whether the word `word` appears in code as a binding or use (not as an object key `word:` and
// not after a '.').
bool names_identifier(std::string_view text, const Scan& s, std::string_view word);

// Whether (), [] and {} of the code pair up.
bool brackets_balance(std::string_view text, const Scan& s);

// The position just past the bracket that closes the one at `open`; nullopt when unclosed.
std::optional<std::size_t> matching_close(std::string_view text, const Scan& s, std::size_t open);

// The end of the statement that holds the literal: past a ')' right after it (a require call) and
// a ';' after that, when there are.
std::size_t statement_end(std::string_view text, const Literal& literal);

}  // namespace brisendal::commands::init::js
