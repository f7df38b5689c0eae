// RuntimeContext: what one request's runtime knows of its tenant (the tenant id) and two optional
// shared handles for extensions, which nothing sets yet. A plain value; copy it to any thread.
#pragma once

#include <memory>
#include <string>

namespace common::context {

struct RuntimeContext {
  std::string tenant_id;
  std::shared_ptr<const void> extension_1;
  std::shared_ptr<const void> extension_2;
};

}  // namespace common::context
