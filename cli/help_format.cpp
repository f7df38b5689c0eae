/*
 * Adapts CLI11's help formatter to put just the value's type name beside an option and its default
 * after the description.
 */
#include "cli/help_format.hpp"

#include <CLI/CLI.hpp>

namespace brisendal::help_format {
namespace {

class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* opt) const override {
    // A flag has type size 0 and takes no value, so nothing follows its name; positionals get
    // nothing here either.
    if (opt->get_positional() || opt->get_type_size() == 0 || opt->get_type_name().empty()) return {};
    return " " + opt->get_type_name();
  }

  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string desc = opt->get_description();
    if (!opt->get_default_str().empty()) desc += " [default: " + opt->get_default_str() + "]";
    return desc;
  }
};

}  // namespace

std::shared_ptr<CLI::Formatter> make_formatter() {
  auto formatter = std::make_shared<HelpFormatter>();
  formatter->column_width(34);  // the longest option with its value name fits on its line
  return formatter;
}

}  // namespace brisendal::help_format
