// Fuzz target of the multipart parser: any body, fed whole and fed in pieces of 1 to 16 bytes
// (the first input byte picks the size), must give the same parts and data, or the same refusal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/multipart.hpp"

namespace {

using common::http::MultipartLimits;
using common::http::MultipartParser;
using Kind = MultipartParser::Event::Kind;

// One line per event, data joined per part: "B name|filename|type", "D bytes", "E", "!" error.
std::string run(std::string_view body, std::size_t piece) {
  MultipartLimits limits;
  limits.max_part_header_bytes = 256;
  limits.max_parts = 64;
  MultipartParser p("b0undary", limits);
  std::string out;
  std::size_t fed = 0;
  std::string data;
  for (;;) {
    auto ev = p.next();
    if (!ev.ok()) return out + "!" + ev.error().message();
    switch (ev->kind) {
      case Kind::NeedMore: {
        if (fed == body.size()) {
          p.finish();
          break;
        }
        std::size_t n = piece == 0 ? body.size() : std::min(piece, body.size() - fed);
        p.feed(body.substr(fed, n));
        fed += n;
        break;
      }
      case Kind::PartBegin:
        out += "B " + p.part().name + "|" + p.part().filename.value_or("-") + "|" +
               p.part().content_type.value_or("-") + "\n";
        break;
      case Kind::Data:
        if (ev->data.empty()) {
          std::fprintf(stderr, "empty data event\n");
          std::abort();
        }
        data.append(ev->data);
        break;
      case Kind::PartEnd:
        out += "D " + data + "\nE\n";
        data.clear();
        break;
      case Kind::Done: return out;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = run(body, 0);
  const std::string split = run(body, piece);
  if (whole != split) {
    std::fprintf(stderr, "whole and split (%zu) differ\nwhole:\n%s\nsplit:\n%s\n", piece, whole.c_str(),
                 split.c_str());
    std::abort();
  }
  return 0;
}
