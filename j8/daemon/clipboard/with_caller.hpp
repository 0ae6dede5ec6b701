// Puts the request's caller on the request before the adapter takes it,
// keeping the adapter's type, which Router::bind checks.
#pragma once

#include "j8/daemon/clipboard/services.hpp"
#include "j8/daemon/http/adapter.hpp"

namespace j8::daemon::clipboard {

template <class TypedAdapter>
TypedAdapter with_caller(const std::shared_ptr<ClipboardServices>& services, TypedAdapter adapter) {
  adapter.call = [s = services, inner = std::move(adapter.call)](http::CallContext& c) {
    if (s->caller_of && !c.request.extensions.contains<ClipCaller>()) {
      if (auto caller = s->caller_of(c.request)) c.request.extensions.insert(std::move(*caller));
    }
    return inner(c);
  };
  return adapter;
}

}  // namespace j8::daemon::clipboard
