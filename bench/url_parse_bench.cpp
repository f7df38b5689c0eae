// Parse rate of the native URL parser on a realistic URL mix (bench/url_mix.txt), with the same
// mix timed through Node's `URL` in the same run: counter ratio_vs_node = node ns / our ns
// (above 1 means faster than Node). Node is optional; without it the ratio is left out.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "runtime/ops/web_apis/url_parser.hpp"

namespace {

using runtime::ops::web_apis::url_parser::parse_components;

std::vector<std::string> load_mix() {
  std::vector<std::string> lines;
  std::ifstream in(URL_MIX_PATH);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Mean ns per URL of Node's URL over the same mix, measured once per process.
std::optional<double> node_ns_per_url() {
  static const std::optional<double> value = []() -> std::optional<double> {
    const std::string command =
        std::string("node ") + URL_NODE_SCRIPT_PATH + " " + URL_MIX_PATH + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    char buf[64] = {};
    const bool read = std::fgets(buf, sizeof buf, pipe) != nullptr;
    const int status = pclose(pipe);
    if (!read || status != 0) return std::nullopt;
    return std::strtod(buf, nullptr);
  }();
  return value;
}

void BM_UrlParseMix(benchmark::State& state) {
  const auto mix = load_mix();
  if (mix.empty()) {
    state.SkipWithError("url_mix.txt not found");
    return;
  }
  std::size_t parsed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& url : mix) {
      auto result = parse_components(url, std::nullopt);
      benchmark::DoNotOptimize(result);
    }
    parsed += mix.size();
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() -
                                                             start).count();
  const double ours = ns / static_cast<double>(parsed);
  state.counters["ns_per_url"] = ours;
  if (auto node = node_ns_per_url()) {
    state.counters["node_ns_per_url"] = *node;
    state.counters["ratio_vs_node"] = *node / ours;
  }
}
BENCHMARK(BM_UrlParseMix);

void BM_UrlParseRelative(benchmark::State& state) {
  const std::string base = "https://example.com/app/page?x=1";
  const char* inputs[] = {"/api/items?limit=10", "../assets/logo.svg", "?tab=2", "#top",
                          "details/42", "//cdn.example.net/lib.js"};
  for (auto _ : state) {
    for (const char* input : inputs) {
      auto result = parse_components(input, std::string_view(base));
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(std::size(inputs)));
}
BENCHMARK(BM_UrlParseRelative);

}  // namespace
