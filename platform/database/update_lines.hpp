// UpdateLines: one first-come line per collection for the document updates of one store, so an
// update reads, changes and writes its document without any database lock held over the change,
// yet never races another update of its collection here; collections never wait for each other.
// Thread-safe; a Turn may end on any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/async/mutex.hpp"
#include "common/async/task.hpp"

namespace platform::database {

class UpdateLines {
 public:
  // A place at the head of one line, held until destroyed; the line goes when nobody is in it.
  class Turn {
   public:
    Turn(UpdateLines* lines, std::string key, std::shared_ptr<common::async::Mutex> line)
        : lines_(lines), key_(std::move(key)), line_(std::move(line)) {}
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class UpdateLines;
    UpdateLines* lines_;
    std::string key_;
    std::shared_ptr<common::async::Mutex> line_;
    common::async::MutexGuard guard_;
  };

  // Waits, holding no thread, for the head of the line named `key`. The lines must outlive the turn.
  common::async::Task<Turn> enter(std::string key);

 private:
  std::mutex mu_;  // guards lines_; never held across a wait
  std::unordered_map<std::string, std::shared_ptr<common::async::Mutex>> lines_;
};

}  // namespace platform::database
