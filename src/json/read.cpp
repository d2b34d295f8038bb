// Reading: parse and valid. Value is in value.cpp, the raw text helpers
// (rawMember, compactRaw and their kin) in raw.cpp, writing in write.cpp,
// streaming re-encoding in reformat*.cpp, the shared text helpers in
// detail.cpp; parse, valid and reformat share the scanner of scanner.hpp.

#include "json/detail.hpp"
#include "json/json.hpp"
#include "json/scanner.hpp"

namespace json {

// ---- parse and valid ----------------------------------------------------------

namespace {

// Builds the value with an explicit stack of open containers.
class Builder {
 public:
  Builder(std::string_view text, OutOfRange outOfRange) : text_(text), outOfRange_(outOfRange) {}

  void beginObject(std::size_t, bool) { open_.emplace_back().object = true; }
  void beginArray(std::size_t, bool) { open_.emplace_back(); }
  void endObject(std::size_t) { close(); }
  void endArray(std::size_t) { close(); }
  void key(std::size_t b, std::size_t e, bool escaped) {
    std::string& k = open_.back().key;
    k.clear();
    if (escaped)
      detail::decodeString(k, text_.substr(b, e - b));
    else
      k.assign(text_.substr(b, e - b));
  }
  void string(std::size_t b, std::size_t e, bool escaped) {
    std::string s(escaped ? std::string_view() : text_.substr(b, e - b));
    if (escaped) detail::decodeString(s, text_.substr(b, e - b));
    slot() = std::move(s);
  }
  void number(std::size_t b, std::size_t e, bool) {
    double d = 0;
    if (detail::toDouble(text_.substr(b, e - b), d)) {
      slot() = d;
    } else {
      if (outOfRange_ == OutOfRange::Fail && !hugeNumber) hugeNumber = {b, e};
      slot();  // null
    }
  }
  void literal(std::size_t, char c) {
    if (c != 'n')
      slot() = c == 't';
    else
      slot();
  }

  Value& result() { return top_; }
  detail::HugeNumber hugeNumber;

 private:
  struct Open {
    bool object = false;
    Array array;
    Object members;
    std::string key;
  };
  // A null value in place for the next value: the top level, the next
  // element, or the member of the pending key (replacing an earlier one).
  Value& slot() {
    if (open_.empty()) return top_;
    Open& o = open_.back();
    if (!o.object) return o.array.emplace_back();
    return o.members.insert_or_assign(std::move(o.key), Value()).first->second;
  }
  void close() {
    Open& o = open_.back();
    Value v = o.object ? Value(std::move(o.members)) : Value(std::move(o.array));
    open_.pop_back();
    slot() = std::move(v);
  }

  std::string_view text_;
  OutOfRange outOfRange_;
  std::vector<Open> open_;
  Value top_;
};

}  // namespace

Value parse(std::string_view text, OutOfRange outOfRange) {
  Builder b(text, outOfRange);
  detail::scanOrThrow(text, b);
  return std::move(b.result());
}

bool valid(std::string_view text) {
  detail::NullHandler h;
  detail::Scanner<detail::NullHandler> scanner(text, h);
  detail::ScanError err;
  return scanner.run(err);
}

}  // namespace json
