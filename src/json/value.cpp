// Value: kinds, checked accessors, equality.

#include <algorithm>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace json {

Value::Kind Value::kind() const {
  switch (v_.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Bool;
    case 2:
    case 3: return Kind::Number;
    case 4: return Kind::String;
    case 5: return Kind::Array;
    default: return Kind::Object;
  }
}

// ---- copying and destroying without recursion ----------------------------------

namespace {

bool isNonEmptyContainer(const Value& v) {
  return (v.isArray() && !v.asArray().empty()) || (v.isObject() && !v.asObject().empty());
}

// v itself when it is a scalar or empty; an empty container of its kind
// otherwise.
Value shallowCopy(const Value& v) {
  if (!isNonEmptyContainer(v)) return v;
  if (v.isArray()) return Array{};
  return Object{};
}

// Moves the members and elements of v that are non-empty containers to
// `out`, leaving empty ones in their place.
void detachContainers(Value& v, std::vector<Value>& out) {
  auto take = [&](Value& e) {
    if (isNonEmptyContainer(e)) out.push_back(std::move(e));
  };
  if (v.isArray()) {
    for (Value& e : v.asArray()) take(e);
  } else if (v.isObject()) {
    for (auto& member : v.asObject()) take(member.second);
  }
}

bool holdsNonEmptyContainers(const Value& v) {
  if (v.isArray()) return std::any_of(v.asArray().begin(), v.asArray().end(), isNonEmptyContainer);
  if (v.isObject())
    return std::any_of(v.asObject().begin(), v.asObject().end(),
                       [](const auto& member) { return isNonEmptyContainer(member.second); });
  return false;
}

}  // namespace

Value::Value(const Value& other) {
  if (!isNonEmptyContainer(other)) {
    v_ = other.v_;  // a scalar or an empty container
    return;
  }
  if (other.isArray())
    v_ = Array{};
  else
    v_ = Object{};
  // Containers are filled level by level from a work list; elements are
  // reserved first, so the addresses on the list stay valid.
  std::vector<std::pair<const Value*, Value*>> todo{{&other, this}};
  while (!todo.empty()) {
    auto [from, to] = todo.back();
    todo.pop_back();
    if (from->isArray()) {
      Array& dst = to->asArray();
      dst.reserve(from->asArray().size());
      for (const Value& e : from->asArray()) {
        dst.push_back(shallowCopy(e));
        if (isNonEmptyContainer(e)) todo.push_back({&e, &dst.back()});
      }
    } else {
      Object& dst = to->asObject();
      for (const auto& [key, e] : from->asObject()) {
        auto it = dst.emplace_hint(dst.end(), key, shallowCopy(e));
        if (isNonEmptyContainer(e)) todo.push_back({&e, &it->second});
      }
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  // `other` may be a part of this value, which the assignment destroys:
  // take it out first.
  Value taken(std::move(other));
  v_ = std::move(taken.v_);
  return *this;
}

Value::~Value() {
  // A value whose members are scalars or empty containers is destroyed as
  // usual, one level down. Deeper ones are taken apart from a work list:
  // each value on it gives up its own non-empty containers before it goes.
  if (!holdsNonEmptyContainers(*this)) return;
  std::vector<Value> pending;
  detachContainers(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detachContainers(v, pending);
  }
}

// ---- kinds and accessors -----------------------------------------------------------

namespace {

const char* kindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "boolean";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    default: return "object";
  }
}

[[noreturn]] void wrongKind(Value::Kind have, const char* want) {
  throw platform::Error(std::string("json: value is ") + kindName(have) + ", not " + want);
}

}  // namespace

bool Value::asBool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  wrongKind(kind(), "boolean");
}

double Value::asNumber() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  wrongKind(kind(), "number");
}

std::int64_t Value::asInteger() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) {
    // A double holding a whole number within range reads back exactly.
    if (*d >= -0x1p63 && *d < 0x1p63 && static_cast<double>(static_cast<std::int64_t>(*d)) == *d)
      return static_cast<std::int64_t>(*d);
    std::string text;
    appendNumber(text, *d);
    throw platform::Error("json: number " + text + " is not an integer");
  }
  wrongKind(kind(), "number");
}

const std::string& Value::asString() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  wrongKind(kind(), "string");
}

const Array& Value::asArray() const {
  if (auto* a = std::get_if<Array>(&v_)) return *a;
  wrongKind(kind(), "array");
}

Array& Value::asArray() {
  if (auto* a = std::get_if<Array>(&v_)) return *a;
  wrongKind(kind(), "array");
}

const Object& Value::asObject() const {
  if (auto* o = std::get_if<Object>(&v_)) return *o;
  wrongKind(kind(), "object");
}

Object& Value::asObject() {
  if (auto* o = std::get_if<Object>(&v_)) return *o;
  wrongKind(kind(), "object");
}

const Value* Value::find(std::string_view key) const {
  auto* o = std::get_if<Object>(&v_);
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

bool operator==(const Value& a, const Value& b) {
  // A work list instead of recursion: parsed values nest 10000 deep.
  std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Value::Kind::Number:
        // Exact integers and doubles are one kind: equal when the same number.
        if (x->isInteger() && y->isInteger()) {
          if (x->asInteger() != y->asInteger()) return false;
        } else if (x->isInteger() || y->isInteger()) {
          std::int64_t i = x->isInteger() ? x->asInteger() : y->asInteger();
          double d = x->isInteger() ? y->asNumber() : x->asNumber();
          if (!(d >= -0x1p63 && d < 0x1p63 && static_cast<std::int64_t>(d) == i)) return false;
        } else if (x->asNumber() != y->asNumber()) {
          return false;
        }
        break;
      case Value::Kind::Array: {
        const Array &xa = x->asArray(), &ya = y->asArray();
        if (xa.size() != ya.size()) return false;
        for (std::size_t i = 0; i < xa.size(); ++i) todo.push_back({&xa[i], &ya[i]});
        break;
      }
      case Value::Kind::Object: {
        const Object &xo = x->asObject(), &yo = y->asObject();
        if (xo.size() != yo.size()) return false;
        for (auto i = xo.begin(), j = yo.begin(); i != xo.end(); ++i, ++j) {
          if (i->first != j->first) return false;
          todo.push_back({&i->second, &j->second});
        }
        break;
      }
      default:
        if (x->v_ != y->v_) return false;
    }
  }
  return true;
}

}  // namespace json
