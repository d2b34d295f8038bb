/*
 * Parses the text once, in the constructor, and answers lookups from the parsed value; integers
 * are read again from the source text, which is held only as a view and so must outlive the
 * object.
 */
#include "oauth/reply_fields.hpp"

#include <charconv>

namespace oauth {

namespace {

const char* kindName(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null: return "null";
    case json::Value::Kind::Bool: return "boolean";
    case json::Value::Kind::Number: return "number";
    case json::Value::Kind::String: return "string";
    case json::Value::Kind::Array: return "array";
    case json::Value::Kind::Object: return "object";
  }
  return "value";
}

}  // namespace

ReplyFields::ReplyFields(std::string_view text) : source_(text), value_(json::parse(text)) {
  // source_ still says null after this, but integer() finds no member and returns before it looks
  // there.
  if (value_.isNull()) value_ = json::Object{};
  if (!value_.isObject())
    throw platform::Error(std::string("cannot read a JSON ") + kindName(value_) + " as an object");
}

bool ReplyFields::has(std::string_view key) const {
  const json::Value* v = value_.find(key);
  return v != nullptr && !v->isNull();
}

std::string ReplyFields::text(std::string_view key) const {
  const json::Value* v = value_.find(key);
  // An empty string reads the same as an absent member; has() tells them apart.
  if (v == nullptr || v->isNull()) return "";
  if (!v->isString()) throw platform::Error(std::string(key) + ": cannot read a JSON " + kindName(*v) + " as a string");
  return v->asString();
}

std::int64_t ReplyFields::integer(std::string_view key) const {
  const json::Value* v = value_.find(key);
  if (v == nullptr || v->isNull()) return 0;
  if (!v->isNumber())
    throw platform::Error(std::string(key) + ": cannot read a JSON " + kindName(*v) + " as an integer");
  // The value went through a double; the member's own text says whether it
  // was written as an integer, and holds all its digits.
  std::string_view raw = json::rawMember(source_, key).value_or("");
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  // Both checks are needed: "5.0" parses as 5 but stops at the point, short of the end, while
  // 9223372036854775808 is consumed whole and only ec reports the overflow. An empty raw also
  // fails through ec.
  if (ec != std::errc() || end != raw.data() + raw.size())
    throw platform::Error(std::string(key) + ": cannot read the number " + std::string(raw) + " as an integer");
  return n;
}

}  // namespace oauth
