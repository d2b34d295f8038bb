#include "secret_service/secret_service.hpp"

#include "secret_service/connection.hpp"

namespace secret_service {

Keyring::Keyring(std::function<std::string()> bus, Options options)
    : bus_(std::move(bus)), options_(std::move(options)) {}

Keyring::~Keyring() = default;

namespace {

// A new connection to the bus that `bus` names; no bus to be found or
// connected to is Unreachable.
std::unique_ptr<Connection> connect(const platform::Context& ctx, const std::function<std::string()>& bus,
                                    const Options& options) {
  try {
    return std::make_unique<Connection>(ctx, bus(), options);
  } catch (const platform::Cancelled&) {
    throw;
  } catch (const platform::Error& e) {
    throw Unreachable(e.message());
  }
}

}  // namespace

template <typename Op>
auto Keyring::withOneRetry(const platform::Context& ctx, Op op) {
  for (;;) {
    const bool kept = connection_ != nullptr;
    if (!kept) connection_ = connect(ctx, bus_, options_);
    try {
      return op(*connection_);
    } catch (const NotFound&) {
      throw;
    } catch (const PromptFailed&) {
      throw;  // asking again would show the dialog again
    } catch (const platform::Cancelled&) {
      // Calls queued under the cancelled context must never go out with a
      // later operation, and replies still on their way mean nothing now.
      connection_.reset();
      throw;
    } catch (const dbus::ConnectFailed& e) {
      // The bus refused a new connection, or closed it before it answered.
      connection_.reset();
      if (!kept) throw Unreachable(e.message());
    } catch (const Absent& e) {
      connection_.reset();
      if (!kept) throw Unreachable(e.message());
    } catch (const platform::Error&) {
      connection_.reset();
      if (!kept) throw;
    }
  }
}

std::string Keyring::get(const platform::Context& ctx, std::string_view service, std::string_view account) {
  return withOneRetry(ctx, [&](Connection& c) { return c.secret(ctx, service, account); });
}

void Keyring::set(const platform::Context& ctx, std::string_view service, std::string_view account,
                  std::string_view secret) {
  withOneRetry(ctx, [&](Connection& c) { c.store(ctx, service, account, secret); });
}

void Keyring::prepareSet(const platform::Context& ctx, std::string_view service, std::string_view account) {
  withOneRetry(ctx, [&](Connection& c) { c.prepareStore(ctx, service, account); });
}

void Keyring::remove(const platform::Context& ctx, std::string_view service, std::string_view account) {
  withOneRetry(ctx, [&](Connection& c) { c.erase(ctx, service, account); });
}

}  // namespace secret_service
