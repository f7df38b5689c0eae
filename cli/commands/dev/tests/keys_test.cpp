// The dashboard's key dispatch: global keys, the action menu, and the keys of each screen and
// focus, with the commands they queue.
#include <gtest/gtest.h>

#include "cli/commands/dev/dispatch.hpp"
#include "cli/tui/app.hpp"
#include "common/async/channel.hpp"
#include "common/testing/env_guard.hpp"
#include "common/testing/temp_dir.hpp"

namespace {

namespace dev = brisendal::commands::dev;
using brisendal::tui::app::App;
using brisendal::tui::app::AppCommand;
using brisendal::tui::app::FocusArea;
using brisendal::tui::app::LogTab;
using brisendal::tui::app::ScreenMode;
using brisendal::tui::events::KeyCode;
using brisendal::tui::events::KeyEvent;
using brisendal::tui::events::KeyModifiers;
using brisendal::tui::logger::LogLevel;
using brisendal::tui::services::ServiceInfo;
using brisendal::tui::services::ServiceKind;
using brisendal::tui::services::ServiceStatus;
using Name = KeyCode::Name;

KeyEvent ch(char32_t c, std::uint8_t modifiers = KeyModifiers::kNone) {
  return KeyEvent{KeyCode::character(c), KeyModifiers{modifiers}};
}
KeyEvent key(Name name) { return KeyEvent{KeyCode::named(name), KeyModifiers{}}; }

// An App on the dashboard with the services given, and a command channel to look into.
struct Dash {
  explicit Dash(std::vector<ServiceStatus> statuses = {}) : app("/tmp", 3001) {
    auto [tx, rx] = common::async::unbounded_channel<AppCommand>();
    app.command_sender = tx;
    commands = std::move(rx);
    app.screen = ScreenMode::Dashboard;
    const ServiceKind kinds[] = {ServiceKind::Platform, ServiceKind::Functions, ServiceKind::Frontend};
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      ServiceInfo info(kinds[i], 3001);
      info.status = statuses[i];
      app.add_service(info);
    }
  }
  void press(const KeyEvent& k) { dev::handle_key_event(app, k); }
  // "Restart Frontend", "Stop Platform", ... for every queued command.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    while (auto c = commands.try_recv()) {
      if (auto* r = std::get_if<AppCommand::RestartService>(&c->value))
        out.push_back("Restart " + std::string(brisendal::tui::services::kind_log_label(r->kind)));
      if (auto* s = std::get_if<AppCommand::StopService>(&c->value))
        out.push_back("Stop " + std::string(brisendal::tui::services::kind_log_label(s->kind)));
      if (auto* s = std::get_if<AppCommand::StartService>(&c->value))
        out.push_back("Start " + std::string(brisendal::tui::services::kind_log_label(s->kind)));
    }
    return out;
  }
  App app;
  common::async::UnboundedReceiver<AppCommand> commands;
};

TEST(Keys, GlobalKeys) {
  {
    Dash d;
    d.app.show_help = true;
    d.press(ch(U'q'));
    EXPECT_FALSE(d.app.show_help);
    EXPECT_FALSE(d.app.should_quit);
    d.press(ch(U'Q'));
    EXPECT_TRUE(d.app.should_quit);
  }
  {
    Dash d;  // "h" while searching is text; "q" leaves the search and does not quit
    d.press(ch(U'/'));
    d.press(ch(U'h'));
    EXPECT_FALSE(d.app.show_help);
    EXPECT_EQ(d.app.search_query, "h");
    d.press(ch(U'q'));
    EXPECT_FALSE(d.app.search_mode);
    EXPECT_EQ(d.app.search_query, "");
    EXPECT_EQ(d.app.search_cursor, 0u);
    EXPECT_FALSE(d.app.should_quit);
  }
  {
    Dash d;  // Ctrl+C quits even while searching and with overlays open
    d.press(ch(U'/'));
    d.app.show_help = true;
    d.press(ch(U'c', KeyModifiers::kControl));
    EXPECT_TRUE(d.app.should_quit);
  }
  {
    Dash d;
    d.press(ch(U'?'));
    EXPECT_TRUE(d.app.show_help);
    d.press(ch(U'?'));
    EXPECT_FALSE(d.app.show_help);
    d.press(ch(U'h'));
    EXPECT_TRUE(d.app.show_help);
    d.press(key(Name::Esc));
    EXPECT_FALSE(d.app.show_help);
    d.press(ch(U'c'));  // "c" alone clears the log, it does not quit
    EXPECT_FALSE(d.app.should_quit);
  }
  {
    Dash d;  // help open: other keys do nothing
    d.app.show_help = true;
    d.press(ch(U'2'));
    EXPECT_EQ(d.app.log_tab, LogTab::All);
  }
}

TEST(Keys, DigitsTabsAndFocusWhileSearching) {
  Dash d;
  d.press(ch(U'/'));
  d.press(ch(U'3'));
  EXPECT_EQ(d.app.search_query, "3");
  EXPECT_EQ(d.app.log_tab, LogTab::Functions);
  d.press(key(Name::Right));
  EXPECT_EQ(d.app.log_tab, LogTab::Frontend);
  // Tab leaves the search (keeping its text) before the focus moves to the services, so "s" below
  // is a service key and not search text shown in a box that no longer takes it.
  d.press(key(Name::Tab));
  EXPECT_FALSE(d.app.search_mode);
  EXPECT_EQ(d.app.search_query, "3");
  EXPECT_EQ(d.app.focus, FocusArea::Services);
}

TEST(Keys, LogTabsCycleBothWays) {
  struct Case {
    LogTab from;
    Name key;
    LogTab to;
  } cases[] = {
      {LogTab::All, Name::Left, LogTab::Frontend},       {LogTab::Platform, Name::Left, LogTab::All},
      {LogTab::Frontend, Name::Left, LogTab::Functions}, {LogTab::All, Name::Right, LogTab::Platform},
      {LogTab::Frontend, Name::Right, LogTab::All},      {LogTab::Functions, Name::Right, LogTab::Frontend},
  };
  for (const auto& c : cases) {
    Dash d;
    d.app.log_tab = c.from;
    d.press(key(c.key));
    EXPECT_EQ(d.app.log_tab, c.to);
  }
  Dash d;
  for (auto [digit, tab] : {std::pair{U'1', LogTab::All}, {U'2', LogTab::Platform}, {U'3', LogTab::Functions},
                            {U'4', LogTab::Frontend}}) {
    d.press(ch(digit));
    EXPECT_EQ(d.app.log_tab, tab);
  }
}

TEST(Keys, ServicesFocus) {
  Dash d({ServiceStatus::Running, ServiceStatus::Running, ServiceStatus::Running});
  d.app.focus = FocusArea::Services;
  d.press(key(Name::Up));
  EXPECT_EQ(d.app.selected_service, 2u);
  d.press(ch(U'j'));
  EXPECT_EQ(d.app.selected_service, 0u);
  d.press(ch(U'k'));
  d.press(ch(U'k'));
  EXPECT_EQ(d.app.selected_service, 1u);
  d.press(ch(U'r'));
  d.press(ch(U'S'));
  EXPECT_EQ(d.queued(), (std::vector<std::string>{"Restart Functions", "Stop Functions"}));
  d.press(key(Name::Enter));
  EXPECT_TRUE(d.app.show_action_menu);

  Dash empty;
  empty.app.focus = FocusArea::Services;
  empty.press(key(Name::Up));
  empty.press(key(Name::Down));
  empty.press(ch(U'r'));
  EXPECT_EQ(empty.app.selected_service, 0u);
  EXPECT_TRUE(empty.queued().empty());
  empty.press(key(Name::Enter));
  EXPECT_TRUE(empty.app.show_action_menu);
}

TEST(Keys, ActionMenuWrapsOverItsRows) {
  struct Case {
    ServiceStatus status;
    std::size_t from;
    Name key;
    std::size_t to;
  } cases[] = {
      {ServiceStatus::Stopped, 0, Name::Up, 2}, {ServiceStatus::Stopped, 2, Name::Down, 0},
      {ServiceStatus::Stopped, 1, Name::Down, 2}, {ServiceStatus::Running, 0, Name::Up, 3},
      {ServiceStatus::Running, 3, Name::Down, 0}, {ServiceStatus::Error, 2, Name::Up, 1},
  };
  for (const auto& c : cases) {
    Dash d({c.status});
    d.app.show_action_menu = true;
    d.app.selected_action = c.from;
    d.press(key(c.key));
    EXPECT_EQ(d.app.selected_action, c.to) << static_cast<int>(c.status) << " " << c.from;
    EXPECT_TRUE(d.app.show_action_menu);
  }
}

TEST(Keys, ActionMenuChoices) {
  struct Case {
    ServiceStatus status;
    std::size_t row;
    std::vector<std::string> queued;
  } cases[] = {
      {ServiceStatus::Stopped, 0, {"Start Platform"}}, {ServiceStatus::Stopped, 2, {}},
      {ServiceStatus::Running, 0, {"Restart Platform"}}, {ServiceStatus::Running, 1, {"Stop Platform"}},
      {ServiceStatus::Running, 3, {}},
  };
  for (const auto& c : cases) {
    Dash d({c.status});
    d.app.show_action_menu = true;
    d.app.selected_action = c.row;
    d.press(key(Name::Enter));
    EXPECT_EQ(d.queued(), c.queued);
    EXPECT_FALSE(d.app.show_action_menu);
    EXPECT_EQ(d.app.selected_action, 0u);  // Enter resets the row
  }
  Dash esc({ServiceStatus::Running});
  esc.app.show_action_menu = true;
  esc.app.selected_action = 2;
  esc.press(key(Name::Esc));
  EXPECT_FALSE(esc.app.show_action_menu);
  EXPECT_EQ(esc.app.selected_action, 2u);  // Esc keeps it

  Dash letters({ServiceStatus::Stopped});
  letters.app.show_action_menu = true;
  letters.app.selected_action = 1;
  letters.press(ch(U's'));
  EXPECT_EQ(letters.queued(), (std::vector<std::string>{"Stop Platform"}));
  EXPECT_FALSE(letters.app.show_action_menu);
  EXPECT_EQ(letters.app.selected_action, 1u);
  // While the menu is shown, other keys reach nothing else.
  letters.app.show_action_menu = true;
  letters.press(ch(U'2'));
  EXPECT_EQ(letters.app.log_tab, LogTab::All);
}

TEST(Keys, LoadingErrorAndShuttingDownScreens) {
  Dash d;
  d.app.screen = ScreenMode::Loading;
  d.press(ch(U'd'));
  EXPECT_EQ(d.app.min_level, LogLevel::Debug);
  d.press(ch(U'D'));
  EXPECT_EQ(d.app.min_level, LogLevel::Info);
  d.press(ch(U'2'));
  EXPECT_EQ(d.app.log_tab, LogTab::All);

  d.app.screen = ScreenMode::Error;
  d.app.error_message = "boom";
  d.press(ch(U'R'));
  EXPECT_EQ(d.app.screen, ScreenMode::Dashboard);
  EXPECT_FALSE(d.app.error_message.has_value());

  d.app.screen = ScreenMode::ShuttingDown;
  d.press(key(Name::Tab));
  EXPECT_EQ(d.app.focus, FocusArea::Logs);
}

// The menu acts on the rows it drew: a service that changes state while the menu is open (one that
// flaps between Running and Error, or comes back while "Start Service" is shown) changes neither the
// rows Up and Down move over nor what Enter runs, until the menu closes.
TEST(Keys, ActionMenuKeepsTheRowsItOpenedWith) {
  struct Case {
    ServiceStatus opened_with;
    std::vector<ServiceStatus> changes;  // applied one at a time, a key after each
    std::vector<std::string> queued;     // after Enter on the row reached
  } cases[] = {
      // Stopped: Start, Open, Cancel. Down three times wraps to Start.
      {ServiceStatus::Stopped, {ServiceStatus::Running, ServiceStatus::Error, ServiceStatus::Running},
       {"Start Platform"}},
      // Running: Restart, Stop, Open, Cancel. Down three times reaches Cancel.
      {ServiceStatus::Running, {ServiceStatus::Stopped, ServiceStatus::Running, ServiceStatus::Stopped}, {}},
  };
  for (const auto& c : cases) {
    Dash d({c.opened_with});
    d.app.focus = FocusArea::Services;
    d.press(key(Name::Enter));
    ASSERT_TRUE(d.app.show_action_menu);
    for (const ServiceStatus status : c.changes) {
      ServiceInfo changed(ServiceKind::Platform, 3001);
      changed.status = status;
      d.app.add_service(changed);
      EXPECT_EQ(brisendal::tui::app::action_menu_for_stopped(d.app), c.opened_with == ServiceStatus::Stopped);
      d.press(key(Name::Down));
    }
    d.press(key(Name::Enter));
    EXPECT_EQ(d.queued(), c.queued) << static_cast<int>(c.opened_with);
    EXPECT_FALSE(d.app.show_action_menu);
    // Closed, the next menu follows the service as it is now.
    EXPECT_EQ(brisendal::tui::app::action_menu_for_stopped(d.app), c.changes.back() == ServiceStatus::Stopped);
    d.press(key(Name::Enter));
    EXPECT_EQ(d.app.action_menu_status, c.changes.back());
    d.press(key(Name::Esc));
    EXPECT_FALSE(d.app.action_menu_status.has_value());
  }
}

// Without a browser, "Open in Browser" and "o" leave a line in the dashboard's log and write
// nothing to the terminal the dashboard draws on.
TEST(Keys, AFailedBrowserOpenIsALogLine) {
  common::testing::TempDir empty_path;
  common::testing::EnvGuard path("PATH", empty_path.str());
  Dash d({ServiceStatus::Running});
  d.app.focus = FocusArea::Services;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  d.press(key(Name::Enter));
  d.app.selected_action = 2;
  d.press(key(Name::Enter));  // Open in Browser
  d.press(key(Name::Enter));
  d.press(ch(U'o'));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(d.app.logs.size(), 2u);
  for (const auto& entry : d.app.logs) {
    EXPECT_EQ(entry.level, LogLevel::Error);
    EXPECT_EQ(entry.source, ServiceKind::System);
    EXPECT_EQ(entry.message.rfind("Failed to open browser: ", 0), 0u) << entry.message;
    EXPECT_NE(entry.message.find("Please open http://localhost:3001 manually."), std::string::npos) << entry.message;
  }
}

}  // namespace
