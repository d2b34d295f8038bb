#pragma once
// A session store whose every operation is told to the trace: which store,
// which operation, how it ended and how long it took ("session read from
// the secret store: found (1.8 ms)"). Nothing of what is stored is shown;
// the tokens of every session it reads or saves become secrets of the
// trace, so that no later line shows them either.

#include <memory>
#include <string>

#include "oauth/credentials.hpp"
#include "platform/trace.hpp"

namespace oauth {

class TracedStore : public Store {
 public:
  // `where` names the store in the lines: "the secret store", a file's path.
  TracedStore(std::shared_ptr<Store> store, std::string where, std::shared_ptr<platform::trace::Sink> trace)
      : store_(std::move(store)), where_(std::move(where)), trace_(std::move(trace)) {}

  void Delete(const platform::Context& ctx) override;
  Credentials Load(const platform::Context& ctx) override;
  void Save(const platform::Context& ctx, const Credentials& c) override;
  void PrepareSave(const platform::Context& ctx) override;
  std::string UnencryptedFile() const override { return store_->UnencryptedFile(); }

 private:
  template <typename F>
  auto traced(std::string_view what, F&& f);

  std::shared_ptr<Store> store_;
  std::string where_;
  std::shared_ptr<platform::trace::Sink> trace_;
};

}  // namespace oauth
