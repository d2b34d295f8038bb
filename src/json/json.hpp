#pragma once
// JSON values, reading and writing with the program's wire rules:
//  - generic objects are key-sorted maps; a repeated key keeps its last value;
//  - numbers are doubles written in ECMAScript's shortest form (1, 1e+21,
//    1e-7, 0.000001); exact integers can be held for values that must not
//    pass through a double;
//  - strings escape <, >, & as \u003c \u003e \u0026, U+2028/U+2029, control
//    characters as \u00xx (lowercase hex) except \b \f \n \r \t, and bytes
//    that are not valid UTF-8 as \ufffd.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

// A parse or conversion failure; the message says what and where.
class ParseError : public platform::Error {
 public:
  using platform::Error::Error;
};

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  // Integers are kept exactly so that flag values such as 2^60 are written
  // as typed; they read back as numbers.
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(json::Array a) : v_(std::move(a)) {}
  Value(json::Object o) : v_(std::move(o)) {}

  // Copying and destroying take no machine stack per level of nesting, so
  // values as deep as parse() allows (and deeper) are safe to hand on. A
  // value may be assigned a part of itself (`v = v.asArray()[0]`), copied
  // or moved.
  Value(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const;
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }
  // True for a number held as an exact integer (see above).
  bool isInteger() const { return std::holds_alternative<std::int64_t>(v_); }

  // Accessors require the matching kind (checked with an assertion-like
  // throw of Error, never undefined behaviour).
  bool asBool() const;
  double asNumber() const;
  std::int64_t asInteger() const;
  const std::string& asString() const;
  const json::Array& asArray() const;
  json::Array& asArray();
  const json::Object& asObject() const;
  json::Object& asObject();

  // The member `key` of an object, or nullptr when absent or not an object.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, double, std::int64_t, std::string, json::Array, json::Object> v_;
};

// Parses exactly one JSON text (white space around it allowed) into a Value.
// Fails with ParseError: syntax errors name the fault and its byte offset;
// a number beyond double range (1e400) is valid JSON but cannot be held, so
// it fails here too ("number 1e400 is out of range at offset 0"; a number
// over 40 bytes is quoted by its first 40 and its length). Numbers too
// small for a double (1e-400) become 0.
// Nesting deeper than 10000 levels is refused.
// With OutOfRange::Null, a number beyond double range becomes null instead
// (for callers that must decode whatever valid JSON they are given).
enum class OutOfRange { Fail, Null };
Value parse(std::string_view text, OutOfRange outOfRange = OutOfRange::Fail);

// True when `text` is exactly one JSON text, white space around it allowed.
// Number size does not matter here: 1e400 is valid.
bool valid(std::string_view text);

// ---- raw text: members and values taken from the text, not decoded ----
// All of these expect valid JSON (valid() holds) and stay within the text
// whatever they are given.

// The kind of the JSON text `raw`, told by its first byte that is not
// white space alone; nullopt when there is none (an empty text).
std::optional<Value::Kind> kindOf(std::string_view raw);

// The kind as a message names it: "an object", "an array", "a string",
// "a number", "a boolean" or "null".
std::string_view describe(Value::Kind kind);

// The raw text, byte for byte, of the top-level member `key` of the JSON
// object `text`; the last one when the key repeats. nullopt when `text` is
// not an object or has no such member.
std::optional<std::string_view> rawMember(std::string_view text, std::string_view key);

// rawMember of several keys in one pass over `text`: found[i] is what
// rawMember(text, keys[i]) gives. `found` has as many entries as `keys`.
void rawMembers(std::string_view text, std::span<const std::string_view> keys,
                std::span<std::optional<std::string_view>> found);

// The member `key` of the JSON object `text` as a decoded string: "" when
// it is missing or null (or `text` is not an object), nullopt when it is
// of another kind.
std::optional<std::string> stringMember(std::string_view text, std::string_view key);

// stringMember of a member whose raw text is `raw` (nullopt: missing).
std::optional<std::string> stringOf(std::optional<std::string_view> raw);

// What appendCompact does with the bytes inside strings.
enum class Strings {
  Unchanged,  // every byte as it came, escapes as written
  Escaped,    // <, >, & and U+2028/U+2029 escaped as the writer escapes them
  // as Escaped, and bytes that are not UTF-8 as \ufffd, as the writer writes
  // them: the text is then valid UTF-8 whatever its strings held
  EscapedValidUTF8,
};

// Appends `raw` without the white space between its tokens; inside its
// strings, bytes are treated as `strings` says and escapes that are
// already there stay as written.
void appendCompact(std::string& out, std::string_view raw, Strings strings);

// appendCompact(raw, Strings::Escaped) as a new string.
std::string compactRaw(std::string_view raw);

enum class Indent { None, TwoSpaces };

// Streams JSON text into a string. Objects written through key() keep the
// order of the calls (records in declared order); value(Object) sorts.
// Indented output puts each member and element on its own line and writes
// empty containers as {} and [].
class Writer {
 public:
  explicit Writer(std::string& out, Indent indent = Indent::None) : out_(out), indent_(indent) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void null();
  void boolean(bool b);
  void number(double d);  // Error for NaN and infinities
  void integer(std::int64_t i);
  void string(std::string_view s);
  void value(const Value& v);
  // Inserts already-valid JSON (compacted through compactRaw first).
  void raw(std::string_view json);

 private:
  void beforeValue();
  void newline();

  std::string& out_;
  Indent indent_;
  int depth_ = 0;
  bool first_ = true;      // no element yet at the current level
  bool afterKey_ = false;  // a key was just written
};

// Compact (or indented) text of a value.
std::string write(const Value& v, Indent indent = Indent::None);

// Appends a number in ECMAScript form; -0 is written "-0". Error for NaN/Inf.
void appendNumber(std::string& out, double d);
// Appends a quoted, escaped string.
void appendString(std::string& out, std::string_view s);

// Re-encodes one JSON text exactly as write(parse(text), indent) would,
// without building a value tree, handing the output to `sink` in pieces
// (each well under 1 MiB). Memory stays a small multiple of the input.
// The whole text is read before anything reaches `sink`, so a ParseError
// (the same as parse() would throw) leaves `sink` untouched.
void reformat(std::string_view text, Indent indent, const std::function<void(std::string_view)>& sink);

// reformat in two steps, for a text that arrives in parts (a reply being
// received): the first of reformat's two passes, which checks the text and
// plans where each member goes, runs while the text grows, so that little
// of it is left to do when the last part arrives.
class Reformatter {
 public:
  // The first pass goes on once `step` bytes are new (0 counts as 1). Its
  // plan (a few bytes for each object whose members are written in
  // another order, as many in a table's rows) is kept in `memory`, in
  // blocks of 8 KiB and then of 2 MiB: a resource that backs the large ones
  // with the kernel's large pages makes a large plan cheap to fill.
  static constexpr std::size_t kStep = 64 * 1024;
  explicit Reformatter(std::size_t step = kStep, std::pmr::memory_resource* memory = std::pmr::new_delete_resource());
  ~Reformatter();
  Reformatter(const Reformatter&) = delete;
  Reformatter& operator=(const Reformatter&) = delete;

  // `text`: all of the text so far, which begins with every text given
  // before (it may have moved since). Goes on with the first pass when
  // enough is new: `step` bytes, and as many as the token it last stopped
  // before, which it scans again (so no byte is scanned more than about
  // twice, however the text is cut). Never throws: a fault in the text is kept for write(),
  // and should the pass fail otherwise (memory), write() starts it over.
  void advance(std::string_view text) noexcept;

  // reformat(text, indent, sink) of the whole text, which begins with
  // every text given to advance(); once only.
  void write(std::string_view text, Indent indent, const std::function<void(std::string_view)>& sink);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace json
