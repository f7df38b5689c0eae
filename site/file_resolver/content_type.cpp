/*
 * Finds a file's MIME type by cutting the extension from the last path component, lower-casing it
 * and searching two sorted tables, the pinned one first. Both searches are binary, so the tables'
 * order is checked at compile time. An empty result from a search means no match, which leads to
 * the next table and finally to the octet-stream default.
 */
#include "site/file_resolver/content_type.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace site::file_resolver {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Types browsers and built applications expect for these extensions; they win over the
// generated table where the two differ (mjs, map, xml, ico, woff, otf).
constexpr Row kPinned[] = {
    {"avif", "image/avif"},
    {"css", "text/css"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "text/plain"},
    {"mjs", "application/javascript"},
    {"otf", "application/font-sfnt"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml"},
    {"zip", "application/zip"},
};

constexpr Row kGenerated[] = {
#include "site/file_resolver/mime_table.inc"
};

// The comparison is strict, so a duplicate extension fails the check as well as a misplaced one.
constexpr bool sorted(const auto& rows) {
  for (std::size_t i = 1; i < std::size(rows); ++i) {
    if (!(rows[i - 1].first < rows[i].first)) return false;
  }
  return true;
}
static_assert(sorted(kPinned), "pinned rows must stay sorted by extension");
static_assert(sorted(kGenerated), "regenerate mime_table.inc with scripts/gen_mime_table");

// lower_bound gives the first row not less than ext, which may be a different extension or the
// end, hence both tests before the row is used.
std::string_view find(const auto& rows, std::string_view ext) {
  auto it = std::lower_bound(std::begin(rows), std::end(rows), ext,
                             [](const Row& row, std::string_view key) { return row.first < key; });
  return it != std::end(rows) && it->first == ext ? it->second : std::string_view();
}

}  // namespace

// For example, "/a/data.tar.GZ" gives the extension "GZ", then "gz" and "application/gzip". In
// "/v1.2/readme" the dot belongs to a directory, so the name has no extension.
std::string_view content_type_of(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return kOctetStream;
  std::string_view ext = name.substr(dot + 1);
  // Every extension in the tables is short ASCII, so longer or non-ASCII (also non-UTF-8)
  // text cannot match and needs no look-up.
  if (ext.empty() || ext.size() > 32) return kOctetStream;
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (auto type = find(kPinned, lower); !type.empty()) return type;
  if (auto type = find(kGenerated, lower); !type.empty()) return type;
  return kOctetStream;
}

}  // namespace site::file_resolver
