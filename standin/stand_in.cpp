#include "stand_in.hpp"

#include <string>

#include "listen.hpp"
#include "reply.hpp"

namespace standin {

namespace {

// Enough threads that a scenario's delayed replies do not hold up the
// requests behind them (cpp-httplib's default is 8).
constexpr std::size_t kServiceThreads = 32;

}  // namespace

StandIn::StandIn(Settings settings)
    : door_(std::move(settings.scenario.faults)),
      api_(std::move(settings.scenario.jobs)),
      mcp_(std::move(settings.scenario.tools)) {
  // cpp-httplib's interface hands over a queue it deletes itself.
  http_.new_task_queue = [] { return new httplib::ThreadPool(kServiceThreads); };
  door_.routeJournal(http_);
  Routes routes(http_, door_, Side::Service);
  api_.route(routes);
  mcp_.route(routes);
  // A path that no route takes gets the service's error form too.
  routes.finish([](const httplib::Request&, httplib::Response& res) { fail(res, 404, "not found"); });

  port_ = bindLoopback(http_, settings.port);
  // Last, since it writes the certificate file: a stand-in that cannot
  // start leaves none behind.
  if (settings.oauth) oauth_ = std::make_unique<OAuthServer>(*settings.oauth, door_);
}

StandIn::~StandIn() { stop(); }

void StandIn::start(std::function<void()> onFailure) {
  if (oauth_) oauth_->start();
  serving_.start(http_, std::move(onFailure));
}

void StandIn::stop() {
  door_.stop();
  serving_.stop();
  if (oauth_) oauth_->stop();
}

}  // namespace standin
