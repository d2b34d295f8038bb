#pragma once
// Named flag sets with the parsing rules and messages scripts rely on:
//  -name or --name; -name=value, or the next argument for flags that take a
//  value; switches take a value only as -name=value; parsing stops at the
//  first argument that is not a flag ("-" alone included) and after "--",
//  which is removed. A flag given twice keeps its last value; repeatable
//  flags collect every value.
// On a parse error the message line and the listing are written to the
// set's output, then FlagError is thrown with the message.

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/io.hpp"

namespace platform::flags {

class FlagError : public Error {
 public:
  using Error::Error;
};

// -h or -help (when the set defines neither): the listing has been written.
class HelpRequested : public FlagError {
 public:
  HelpRequested() : FlagError("flag: help requested") {}
};

class FlagSet {
 public:
  // `output` receives complaints and the listing; it must outlive the set.
  FlagSet(std::string name, io::Writer& output);

  // Define flags; the returned reference stays valid as long as the set and
  // holds the default until parse() changes it.
  std::string& text(std::string name, std::string def, std::string help);
  std::int64_t& integer(std::string name, std::int64_t def, std::string help);
  bool& boolean(std::string name, bool def, std::string help);
  std::vector<std::string>& list(std::string name, std::string help);

  // Parses `args`; throws FlagError after writing to the output. "-h" and
  // "-help" (when not defined) write the listing and throw HelpRequested
  // ("flag: help requested").
  void parse(const std::vector<std::string>& args);

  // The arguments left after parsing.
  const std::vector<std::string>& args() const { return rest_; }

  // "Usage of NAME:" and one entry per flag in ascending name order.
  std::string usage() const;

 private:
  enum class Kind { Text, Integer, Boolean, List };
  struct Flag {
    std::string name;
    Kind kind;
    std::string help;
    std::string defText;  // the default as the listing shows it
    std::string textValue;
    std::int64_t intValue = 0;
    bool boolValue = false;
    std::vector<std::string> listValue;
  };

  Flag& define(std::string name, Kind kind, std::string help);
  [[noreturn]] void fail(const std::string& message);

  std::string name_;
  io::Writer& output_;
  std::list<Flag> flags_;  // a list keeps references stable
  std::vector<std::string> rest_;
};

}  // namespace platform::flags
