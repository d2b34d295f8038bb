/*
 * Wraps another store so that the outcome and duration of its operations reach the trace. Load,
 * Save, PrepareSave and Delete run as callables inside traced, which reports success or the kind
 * of exception and then rethrows it, so the caller sees the wrapped store's own result or failure.
 */
#include "oauth/traced_store.hpp"

#include <chrono>

#include "platform/error.hpp"

namespace oauth {

template <typename F>
auto TracedStore::traced(std::string_view what, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  auto tell = [&](std::string_view outcome) {
    trace_->line("session " + std::string(what) + " " + where_ + ": " + std::string(outcome) + " (" +
                 platform::trace::since(start) + ")");
  };
  try {
    auto result = f();
    tell(what == "read from" ? "found" : "done");
    return result;
  } catch (const NotSignedIn&) {
    tell("nothing stored");
    throw;
  } catch (const InvalidSession&) {
    tell("not a session record");
    throw;
  } catch (const std::exception& e) {
    tell("failed: " + platform::messageOf(e));
    throw;
  }
}

Credentials TracedStore::Load(const platform::Context& ctx) {
  Credentials c = traced("read from", [&] { return store_->Load(ctx); });
  trace_->secret(c.AccessToken);
  trace_->secret(c.RefreshToken);
  return c;
}

void TracedStore::Save(const platform::Context& ctx, const Credentials& c) {
  // Registered before the store runs, because a failure's message goes into the trace line.
  trace_->secret(c.AccessToken);
  trace_->secret(c.RefreshToken);
  // traced keeps the result in a variable, which cannot be void, so the callable returns a dummy
  // value.
  traced("save to", [&] {
    store_->Save(ctx, c);
    return true;
  });
}

void TracedStore::PrepareSave(const platform::Context& ctx) {
  traced("prepare a save to", [&] {
    store_->PrepareSave(ctx);
    return true;
  });
}

void TracedStore::Delete(const platform::Context& ctx) {
  traced("delete from", [&] {
    store_->Delete(ctx);
    return true;
  });
}

}  // namespace oauth
