// Test support: a shell in a detached tmux session on a server of its own (its own socket), driven
// like a user at a keyboard: type a command line, send keys, read the screen, resize the window.
// Thread rule: one test thread per object; the destructor ends the server and everything in it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace e2e {

class TmuxSession {
 public:
  // A `sh` in a window of `width` x `height` cells; `env` applies to the server and the shell.
  TmuxSession(std::uint16_t width, std::uint16_t height, const EnvChanges& env = {});
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  static bool available();

  // Types `line` literally, then Enter.
  void type_line(const std::string& line);
  // tmux key names ("Tab", "Up", "Enter", "q", "C-c").
  void keys(const std::vector<std::string>& names);
  // Types `text` literally.
  void text(const std::string& text);
  void resize(std::uint16_t width, std::uint16_t height);

  // The visible screen as text, one line per row.
  std::string screen() const;
  // Waits until the screen holds every one of `texts`; false (screen kept in last_screen) after
  // the deadline.
  bool wait_for(const std::vector<std::string>& texts, std::chrono::seconds deadline = std::chrono::seconds(60));
  // Waits until the screen holds none of `texts`.
  bool wait_without(const std::vector<std::string>& texts, std::chrono::seconds deadline = std::chrono::seconds(30));
  const std::string& last_screen() const { return last_; }

 private:
  ProcessResult tmux(std::vector<std::string> args, const EnvChanges& env = {}) const;

  std::string socket_;
  std::string last_;
};

}  // namespace e2e
