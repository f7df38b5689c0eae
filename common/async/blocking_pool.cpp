#include "common/async/blocking_pool.hpp"

#include <boost/asio/thread_pool.hpp>

namespace common::async {

// Placeholder pool: fixed size; replaced by the growing pool.
void post_blocking(std::function<void()> job) {
  static boost::asio::thread_pool pool(64);
  boost::asio::post(pool, std::move(job));
}

}  // namespace common::async
