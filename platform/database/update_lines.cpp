#include "platform/database/update_lines.hpp"

namespace platform::database {

common::async::Task<UpdateLines::Turn> UpdateLines::enter(std::string key) {
  std::shared_ptr<common::async::Mutex> line;
  {
    std::lock_guard lock(mu_);
    auto& slot = lines_[key];
    if (!slot) slot = std::make_shared<common::async::Mutex>();
    line = slot;
  }
  Turn turn(this, std::move(key), line);
  turn.guard_ = co_await line->lock();
  co_return std::move(turn);
}

UpdateLines::Turn::~Turn() {
  if (!line_) return;  // moved from
  guard_.unlock();
  std::lock_guard lock(lines_->mu_);
  // The map's handle and this one: nobody else waits in the line.
  if (line_.use_count() == 2) lines_->lines_.erase(key_);
  line_.reset();
}

}  // namespace platform::database
