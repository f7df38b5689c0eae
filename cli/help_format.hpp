// The layout of brisendal's help pages: CLI11's own, with each option's default written after
// its help text as "[default: ...]". Thread rule: immutable once made.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>

namespace brisendal::help_format {

std::shared_ptr<CLI::Formatter> make_formatter();

}  // namespace brisendal::help_format
