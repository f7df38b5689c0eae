/*
 * Builds the table on the first call; later calls return the same pointer into a vector that is
 * never changed.
 */
#include "runtime/ops/external_references.hpp"

#include <vector>

#include "runtime/host/extension.hpp"
#include "runtime/ops/platform/extension.hpp"
#include "runtime/ops/web_apis/extension.hpp"

namespace runtime::ops {

const std::intptr_t* external_references() {
  static const std::vector<std::intptr_t> refs = [] {
    // V8 snapshots refer to these entries by index, so the extension order must stay fixed.
    const host::Extension all[] = {web_apis::brisendal_web_apis::ext(),
                                   platform::brisendal_platform::ext()};
    return host::external_references_of(all);
  }();
  return refs.data();
}

}  // namespace runtime::ops
