// The dev command: the development platform server, the edge-functions dev tool and the framework
// dev server under one dashboard (or plain output when headless). Thread rule: run() is awaited
// once by the dispatcher; its tasks run on the process runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/commands/command_result.hpp"

namespace brisendal::commands::dev {

struct DevArgs {
  std::filesystem::path path = ".";
  std::uint16_t port = 3001;
  std::optional<std::string> tenant;
  bool open = false;
  bool headless = false;  // "--quiet"
};

CommandTask run(DevArgs args);

}  // namespace brisendal::commands::dev
