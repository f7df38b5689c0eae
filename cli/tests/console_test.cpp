// Emoji prefixes, styled text, the banner and the deploy placeholder's lines.
#include <gtest/gtest.h>

#include "cli/banner.hpp"
#include "cli/commands/deploy/deploy.hpp"
#include "cli/console/emoji.hpp"
#include "cli/console/style.hpp"
#include "cli/error_report.hpp"

namespace brisendal {
namespace {

// Emoji need a value that ends in "UTF-8", in upper or lower case: "en_US.utf8" fails for want of
// the hyphen, and "en_US.UTF-8@euro" because more text follows. An unset variable is passed as
// null and counts as no.
TEST(Console, EmojiFollowsLang) {
  struct Case {
    const char* lang;
    bool emoji;
  };
  const Case cases[] = {
      {nullptr, false},      {"", false},           {"C", false},
      {"POSIX", false},      {"en_US.UTF-8", true}, {"C.utf-8", true},
      {"de_DE.Utf-8", true}, {"en_US.utf8", false}, {"en_US.UTF-8@euro", false},
      {"UTF-8", true},       {"en_US.ISO-8859-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang ? c.lang : "(unset)");
    EXPECT_EQ(console::locale_shows_emoji(c.lang), c.emoji);
  }
}

TEST(Console, EmojiPrefixesAndFallbacks) {
  EXPECT_EQ(FLOWER.text(true), "🌸 ");
  EXPECT_EQ(FLOWER.text(false), "");
  EXPECT_EQ(SPARKLE.text(true), "✨ ");
  EXPECT_EQ(SPARKLE.text(false), "");
}

TEST(Console, ColourDecision) {
  // Colour needs a true first argument and a terminal type that is neither null nor "dumb". The
  // third argument turns colour off only when it is not empty: "" still shows colour, "1" does
  // not.
  EXPECT_TRUE(console::terminal_shows_colors(true, "xterm-256color", nullptr));
  EXPECT_TRUE(console::terminal_shows_colors(true, "xterm", ""));
  EXPECT_FALSE(console::terminal_shows_colors(false, "xterm", nullptr));
  EXPECT_FALSE(console::terminal_shows_colors(true, "dumb", nullptr));
  EXPECT_FALSE(console::terminal_shows_colors(true, nullptr, nullptr));
  EXPECT_FALSE(console::terminal_shows_colors(true, "xterm", "1"));
}

TEST(Console, StyledText) {
  // The colour code comes out before the bold code although bold() is called first. Text without a
  // style gets no codes at all, not even the reset.
  EXPECT_EQ(console::style("hi").bold().magenta().render(true), "\x1b[35m\x1b[1mhi\x1b[0m");
  EXPECT_EQ(console::style("hi").dim().render(true), "\x1b[2mhi\x1b[0m");
  EXPECT_EQ(console::style("hi").green().render(true), "\x1b[32mhi\x1b[0m");
  EXPECT_EQ(console::style("hi").render(true), "hi");
  EXPECT_EQ(console::style("hi").bold().red().render(false), "hi");
}

TEST(Console, Banner) {
  std::string rule;
  // The rule character takes several bytes in UTF-8, so it is appended as a string; the
  // std::string constructor that repeats one char could not build this.
  for (int i = 0; i < 50; ++i) rule += "━";
  const std::string about = "High-performance edge runtime for modern web frameworks";
  EXPECT_EQ(banner_text(true, false),
            "\n" + rule + "\n🌸  Brisendal Runtime\n" + about + "\n" + rule + "\n\n");
  // Without emoji the prefix is empty but the blank after it stays, so the title line begins with
  // one space.
  EXPECT_EQ(banner_text(false, false),
            "\n" + rule + "\n Brisendal Runtime\n" + about + "\n" + rule + "\n\n");
  const std::string coloured = banner_text(true, true);
  EXPECT_NE(coloured.find("🌸  \x1b[35m\x1b[1mBrisendal Runtime\x1b[0m\n"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[2m" + about + "\x1b[0m"), std::string::npos);
}

TEST(Console, DeployLines) {
  // A missing environment is shown as "production", while an empty one stays empty. The second
  // argument is the dry run, the fourth the emoji, and a true third argument empties the whole
  // text.
  EXPECT_EQ(commands::deploy::deploy_text(std::nullopt, false, false, true),
            "✨  Deploy command coming soon!\n  Environment: production\n  Dry run: false\n");
  EXPECT_EQ(commands::deploy::deploy_text("staging", true, false, false),
            " Deploy command coming soon!\n  Environment: staging\n  Dry run: true\n");
  EXPECT_EQ(commands::deploy::deploy_text("", false, false, false),
            " Deploy command coming soon!\n  Environment: \n  Dry run: false\n");
  EXPECT_EQ(commands::deploy::deploy_text("staging", true, true, true), "");
}

TEST(ErrorReport, Shapes) {
  using common::ErrorValue;
  struct Case {
    ErrorValue error;
    std::string report;
  };
  // A single cause has no number; two or more are numbered from 0. Further lines of a cause align
  // with its first, at four columns without a number and seven after "    0: ". Further lines of
  // the top message are not indented.
  const Case cases[] = {
      {ErrorValue("Server error"), "Error: Server error\n"},
      {ErrorValue("Failed to read manifest.json", ErrorValue("No such file or directory")),
       "Error: Failed to read manifest.json\n\nCaused by:\n    No such file or directory\n"},
      {ErrorValue("outer", ErrorValue("middle", ErrorValue("inner"))),
       "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n"},
      {ErrorValue("a", ErrorValue("b\nsecond line")),
       "Error: a\n\nCaused by:\n    b\n    second line\n"},
      {ErrorValue("a", ErrorValue("b\nsecond", ErrorValue("c"))),
       "Error: a\n\nCaused by:\n    0: b\n       second\n    1: c\n"},
      {ErrorValue("two\nlines"), "Error: two\nlines\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_report(c.error), c.report);

  // Ten causes and more keep the numbers right-aligned in five columns.
  ErrorValue deep("c11");
  // Wraps from the inside out, leaving c1 outermost and c11 innermost. Under "top" that makes
  // eleven causes numbered 0 to 10, so c11 carries the number 10.
  for (int i = 10; i >= 1; --i) deep = ErrorValue("c" + std::to_string(i), deep);
  const std::string report = error_report(ErrorValue("top", deep));
  EXPECT_NE(report.find("\n    0: c1\n"), std::string::npos);
  EXPECT_NE(report.find("\n   10: c11\n"), std::string::npos);
}

}  // namespace
}  // namespace brisendal
