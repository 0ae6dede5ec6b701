// The whole async toolkit: runtime, blocking pool, tasks, sync, timers,
// signals.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/signal.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
