// The asynchronous vocabulary: every asynchronous function returns Task<T>, a Boost.Asio
// awaitable coroutine; run it with boost::asio::co_spawn on a scheduler's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common::async {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace common::async
