// The TenantWorker constructors over a real isolate: each builds its WorkerCore on the new worker
// thread (the only thread that ever touches that isolate).
#include <boost/asio/io_context.hpp>

#include "common/log.hpp"
#include "runtime/isolate/worker_core.hpp"
#include "runtime/workers/worker.hpp"

namespace runtime::worker {

using common::async::Task;
using worker_core::WorkerCore;

// Not a coroutine itself: the log line and the closure are made during the call, and spawn's task
// is returned directly. The arguments have been moved on by then, so the task does not refer to
// this function's parameters.
Task<TenantWorker::Created> TenantWorker::new_with_policy(std::string tenant_id,
                                                          tenant_policy::TenantPolicy policy) {
  logger()->debug("Creating new TenantWorker with policy for tenant: {}", tenant_id);
  // tenant_id is copied into the closure because the original is still needed for the spawn call
  // below. `mutable` lets the body move its captures out, so the closure is good for one call
  // only.
  auto make = [tenant_id, policy = std::move(policy)](boost::asio::io_context& io) mutable {
    return WorkerCore::new_with_policy(std::move(tenant_id), std::move(policy), &io);
  };
  return spawn<WorkerCore>(std::move(tenant_id), std::nullopt, std::move(make),
                           "Failed to create WorkerCore with policy: ");
}

Task<TenantWorker::Created> TenantWorker::new_with_services_and_policy(
    std::string tenant_id, tenant_policy::TenantPolicy policy,
    platform_services::PlatformServicesPtr services) {
  logger()->debug("Creating new TenantWorker with services and policy for tenant: {}", tenant_id);
  auto make = [tenant_id, policy = std::move(policy),
               services = std::move(services)](boost::asio::io_context& io) mutable {
    // WorkerCore takes services before policy, the reverse of this function's own parameter order.
    return WorkerCore::new_with_services_and_policy(std::move(tenant_id), std::move(services),
                                                    std::move(policy), &io);
  };
  return spawn<WorkerCore>(std::move(tenant_id), std::nullopt, std::move(make),
                           "Failed to create WorkerCore with services and policy: ");
}

Task<TenantWorker::Created> TenantWorker::from_snapshot(
    std::string tenant_id, SnapshotBytes snapshot,
    platform_services::PlatformServicesPtr services, tenant_policy::TenantPolicy policy) {
  // This must come before the closure, which moves `snapshot` away. A null snapshot is logged as 0
  // bytes and still handed on to WorkerCore.
  logger()->info("Creating TenantWorker from snapshot for tenant: {}, snapshot size: {} bytes",
                 tenant_id, snapshot ? snapshot->size() : 0);
  auto make = [tenant_id, snapshot = std::move(snapshot), services = std::move(services),
               policy = std::move(policy)](boost::asio::io_context& io) mutable {
    return WorkerCore::new_from_snapshot(std::move(tenant_id), std::move(snapshot),
                                         std::move(services), std::move(policy), &io);
  };
  // Unlike the two constructors above, this one passes the text "snapshot" in place of nullopt and
  // adds a success message after the failure prefix.
  return spawn<WorkerCore>(std::move(tenant_id), std::string("snapshot"), std::move(make),
                           "Failed to create WorkerCore from snapshot: ",
                           "Successfully created WorkerCore from snapshot");
}

}  // namespace runtime::worker
