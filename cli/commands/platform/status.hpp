// The service table of `platform status`: three rows that follow the server's health, drawn in a
// box whose cells are padded by the columns their text takes on screen.
// Thread rule: pure functions.
#pragma once

#include <string>
#include <vector>

namespace brisendal::commands::platform {

// The fixed address `platform status` asks.
inline constexpr const char* kStatusUrl = "http://localhost:3001";

struct ServiceStatus {
  std::string name;
  std::string status;  // as printed, colour codes included
  std::string endpoint;
};

std::vector<ServiceStatus> service_rows(bool running, bool colors);

// The heading printed before the server is asked, with its empty line.
std::string status_heading(bool emoji);
// The table (and, when the server is not running, the hint) printed after.
std::string status_table(bool running, bool colors);

}  // namespace brisendal::commands::platform
