#pragma once
// How this unit puts its context in front of a lower layer's failure.

#include <string>
#include <string_view>
#include <utility>

#include "oauth/credentials.hpp"
#include "platform/error.hpp"
#include "secret_service/secret_service.hpp"

namespace oauth {

// Runs `f` and gives its result. An Error it throws is thrown again as
// Error(context + message), "read secure credential store: " + the store's
// message for instance; a cancellation goes up as it is, so that the
// command ends with "context canceled" and nothing else, and a store that
// cannot be reached stays StoreUnreachable.
template <typename F>
auto wrapErrors(std::string_view context, F&& f) -> decltype(std::forward<F>(f)()) {
  try {
    return std::forward<F>(f)();
  } catch (const platform::Cancelled&) {
    throw;
  } catch (const StoreUnreachable& e) {
    throw StoreUnreachable(std::string(context) + e.message());
  } catch (const secret_service::Unreachable& e) {
    throw StoreUnreachable(std::string(context) + e.message());
  } catch (const platform::Error& e) {
    throw platform::Error(std::string(context) + e.message());
  }
}

}  // namespace oauth
