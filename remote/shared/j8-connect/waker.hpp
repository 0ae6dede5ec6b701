// The connect loops' wake-up signal and strands are the async library's.
#pragma once

#include "base/async/waker.hpp"

namespace j8::connect {

using j8::async::own_strand;
using j8::async::Waker;

// The strand of a connect loop: see continuation_strand.
inline boost::asio::any_io_executor connect_strand(boost::asio::any_io_executor ex) {
  return j8::async::continuation_strand(std::move(ex));
}

}  // namespace j8::connect
