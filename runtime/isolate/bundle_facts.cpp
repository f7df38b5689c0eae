#include "runtime/isolate/bundle_facts.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "common/digest.hpp"
#include "runtime/ops/web_apis/url_percent.hpp"

namespace runtime::bundle_facts {

namespace {

// Few distinct bundles are live in one process (one per deployment); each remembered text costs
// its size once.
constexpr std::size_t k_max_entries = 8;

struct Entry {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const BundleFacts> facts;
};

struct Memo {
  std::mutex mutex;
  std::deque<Entry> entries;  // most recent first, guarded by mutex
};

Memo& memo() {
  static Memo* m = new Memo();  // never destroyed: worker threads may outlive static teardown
  return *m;
}

std::shared_ptr<const BundleFacts> compute(std::string_view code) {
  auto facts = std::make_shared<BundleFacts>();
  facts->sha256_hex = common::digest::sha256_hex(code);
  std::string scratch;
  facts->valid_utf8 = !ops::web_apis::url_percent::repair_utf8(code, scratch);
  facts->names_handler = code.find("handleRequest") != std::string_view::npos;
  facts->ascii = std::all_of(code.begin(), code.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return facts;
}

}  // namespace

std::shared_ptr<const BundleFacts> of(std::string_view code) {
  Memo& m = memo();
  std::deque<Entry> seen;
  {
    std::lock_guard lock(m.mutex);
    seen = m.entries;  // a few shared pointers; the comparison runs outside the lock
  }
  for (const Entry& e : seen)
    if (e.text->size() == code.size() && std::equal(code.begin(), code.end(), e.text->begin()))
      return e.facts;
  Entry fresh{std::make_shared<const std::string>(code), compute(code)};
  std::lock_guard lock(m.mutex);
  // Callers that met the same new content at once keep one entry: the first one stored.
  for (const Entry& e : m.entries)
    if (e.facts->sha256_hex == fresh.facts->sha256_hex && *e.text == *fresh.text) return e.facts;
  m.entries.push_front(fresh);
  if (m.entries.size() > k_max_entries) m.entries.pop_back();
  return fresh.facts;
}

}  // namespace runtime::bundle_facts
