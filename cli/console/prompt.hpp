// Interactive prompts: a text answer (optional default, empty allowed or not, optional validator),
// a whole number, a yes/no question without preset answer and a selection list without a
// preselected item, each in a colourful or a plain style. Answers come from a terminal (selection
// lists then move with the arrow keys) or line by line from a pipe or file (a list item is chosen
// by its number or its text). Prompts are drawn on their own output (standard error), so standard
// output keeps only the commands' lines. Input that ends or cannot be read is an error.
// Thread rule: one Prompter per command, used from one thread; each call blocks until answered.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/console/input_reader.hpp"
#include "cli/console/prompt_error.hpp"
#include "common/result.hpp"

namespace brisendal::console {

enum class PromptStyle { Colorful, Plain };

template <class T>
using PromptResult = common::Result<T, PromptError>;

// Returns a refusal message for an answer it does not accept, or nothing.
template <class T>
using Validator = std::function<std::optional<std::string>(const T&)>;

struct TextOptions {
  // Shown with the prompt and taken for an empty answer.
  std::optional<std::string> default_text;
  // Whether an empty answer (without a default) is accepted; else it is asked again.
  bool allow_empty = false;
  Validator<std::string> validate;
};

class Prompter {
 public:
  // Answers are read from `in_fd`; prompts are drawn on `out_fd`.
  Prompter(int in_fd, int out_fd);
  // Standard input and standard error.
  Prompter();

  PromptResult<std::string> text(PromptStyle style, std::string_view prompt, const TextOptions& options = {});
  // Only decimal digits (blanks around them ignored) are a whole number; others are asked again.
  PromptResult<std::uint64_t> number(PromptStyle style, std::string_view prompt,
                                     const Validator<std::uint64_t>& validate = {});
  // "y"/"yes" or "n"/"no" in any case; anything else (an empty answer too) is asked again.
  PromptResult<bool> confirm(PromptStyle style, std::string_view prompt);
  // The index of the chosen item. On a terminal no item is marked at first: Enter chooses only
  // once an item has been marked with the arrow keys (or j/k).
  PromptResult<std::size_t> select(PromptStyle style, std::string_view prompt,
                                   const std::vector<std::string>& items);

 private:
  // Draws the question line of a text-like prompt.
  void ask(PromptStyle style, std::string_view prompt, std::string_view hint);
  void refuse(PromptStyle style, std::string_view message);
  PromptResult<std::size_t> select_by_line(PromptStyle style, std::string_view prompt,
                                           const std::vector<std::string>& items);
  PromptResult<std::size_t> select_by_keys(PromptStyle style, std::string_view prompt,
                                           const std::vector<std::string>& items);
  void write(std::string_view text);
  bool colors() const { return colors_; }

  InputReader input_;
  int out_fd_;
  bool terminal_;  // answers come from a terminal
  bool colors_;    // the prompt output takes styles
  bool emoji_;
};

}  // namespace brisendal::console
