/*
 * Copies the routes the functions build produced into the main build manifest.
 * merge_functions_manifest() reads and parses both files, lets merge_functions_section() change
 * the main document in memory, and writes it back only when that reports Merged. Each failure is
 * wrapped with the step that failed and ends the run there, so the order of the steps also decides
 * which error is reported when both files are bad.
 */
#include "cli/commands/build/functions_merge.hpp"

#include <cstdint>

#include "cli/commands/text_file.hpp"
#include "common/atomic_file.hpp"

namespace brisendal::commands::build {
namespace {

using common::ErrorValue;
using common::Json;

// The count of functions: only a whole number from 0 to 2^64-1 counts.
std::uint64_t function_count(const Json& value) {
  // Parsed non-negative integers are held as unsigned, the only form that reaches above 2^63-1;
  // the next test takes signed values that are not negative. So -1, 3.0 and "7" all fall through
  // to 0.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return 0;
}

// Objects and null do not get here, as the one caller accepts both, so for parsed JSON the default
// is left with the numeric types.
const char* kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    default: return "a number";
  }
}

}  // namespace

Json functions_section(const Json& functions_manifest) {
  const auto count_it = functions_manifest.find("functions");
  const auto time_it = functions_manifest.find("buildTime");
  Json metadata = Json::object();
  metadata["count"] = count_it != functions_manifest.end() ? function_count(*count_it) : 0;
  metadata["buildTime"] = time_it != functions_manifest.end() ? *time_it : Json(nullptr);
  Json section = Json::object();
  section["enabled"] = true;
  section["bundle"] = "functions.js";
  // at() throws when the key is missing, so callers check for "routes" first, as
  // merge_functions_section() does.
  section["routes"] = functions_manifest.at("routes");
  section["metadata"] = std::move(metadata);
  return section;
}

common::Result<MergeOutcome, ErrorValue> merge_functions_section(Json& main_manifest,
                                                                 const Json& functions_manifest) {
  // Only the key's presence counts: {"routes": null} is still merged.
  if (!functions_manifest.is_object() || !functions_manifest.contains("routes"))
    return MergeOutcome::NoRoutes;
  if (!main_manifest.is_object() && !main_manifest.is_null()) {
    return common::Err(ErrorValue(
        "Failed to merge functions into main manifest",
        ErrorValue(std::string("the main manifest is ") + kind_name(main_manifest) + ", not an object")));
  }
  // Assigning to an existing key keeps its place; a new key goes last.
  main_manifest["functions"] = functions_section(functions_manifest);
  return MergeOutcome::Merged;
}

common::Result<MergeOutcome, ErrorValue> merge_functions_manifest(
    const std::filesystem::path& main_manifest, const std::filesystem::path& functions_manifest) {
  // Both reads come before either parse, so an unreadable main manifest is reported ahead of
  // malformed functions JSON.
  auto functions_text = read_text_file(functions_manifest);
  if (!functions_text.ok())
    return common::Err(ErrorValue("Failed to read functions manifest", std::move(functions_text).error()));
  auto main_text = read_text_file(main_manifest);
  if (!main_text.ok())
    return common::Err(ErrorValue("Failed to read main manifest", std::move(main_text).error()));

  // Both documents are written back: a number the reader would round is refused instead.
  const common::JsonReadOptions exact{.reject_oversized_integers = true};
  auto main = common::parse_json(*main_text, exact);
  if (!main.ok())
    return common::Err(ErrorValue("Failed to parse main manifest", ErrorValue(main.error().to_string())));
  auto functions = common::parse_json(*functions_text, exact);
  if (!functions.ok()) {
    return common::Err(
        ErrorValue("Failed to parse functions manifest", ErrorValue(functions.error().to_string())));
  }

  auto merged = merge_functions_section(*main, *functions);
  // Without routes the file is not rewritten, so even its spacing stays as it was.
  if (!merged.ok() || *merged == MergeOutcome::NoRoutes) return merged;
  auto written = common::write_json_file(main_manifest, *main);
  if (!written.ok()) {
    return common::Err(
        ErrorValue("Failed to write updated manifest", ErrorValue(common::os_error_text(written.error()))));
  }
  return MergeOutcome::Merged;
}

}  // namespace brisendal::commands::build
