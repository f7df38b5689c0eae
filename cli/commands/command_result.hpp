// The outcome every command completes with: success, or an error with its causes that the entry
// reports as "Error: ..." with exit status 1. Thread rule: plain values.
#pragma once

#include "common/async/task.hpp"
#include "common/error_value.hpp"
#include "common/result.hpp"

namespace brisendal::commands {

using CommandResult = common::Result<void, common::ErrorValue>;
using CommandTask = common::async::Task<CommandResult>;

}  // namespace brisendal::commands
