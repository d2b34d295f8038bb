// Writing: number and string text by the wire rules, and the Writer.

#include <algorithm>
#include <charconv>
#include <cmath>

#include "json/detail.hpp"
#include "json/json.hpp"

namespace json {

// JSON has no spelling for NaN or the infinities, so they throw, and do so before out is touched.
void appendNumber(std::string& out, double d) {
  if (std::isnan(d)) throw platform::Error("json: unsupported value: NaN");
  if (std::isinf(d)) throw platform::Error(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[32];
  out.append(buf, detail::formatNumber(buf, d));
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  detail::escapeInto(out, s, [] {});
  out += '"';
}

// ---- Writer ------------------------------------------------------------------

void Writer::newline() {
  if (indent_ == Indent::None) return;
  out_ += '\n';
  // Two spaces for each open container: at depth 2 the next line starts after four.
  out_.append(2 * static_cast<std::size_t>(depth_), ' ');
}

// Writes the separator due before a value. After key() that is nothing, since the comma and line
// break went before the key; at depth 0 there is nothing to separate from.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ > 0) {
    if (!first_) out_ += ',';
    newline();
  }
  first_ = false;
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  ++depth_;
  first_ = true;
}

void Writer::endObject() {
  // The depth drops first so that the bracket lines up with the line that opened the container.
  // first_ is still true here only if nothing was written inside, which keeps an empty object as
  // {}.
  --depth_;
  if (!first_) newline();
  out_ += '}';
  first_ = false;
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  ++depth_;
  first_ = true;
}

void Writer::endArray() {
  --depth_;
  if (!first_) newline();
  out_ += ']';
  first_ = false;
}

void Writer::key(std::string_view k) {
  if (!first_) out_ += ',';
  newline();
  first_ = false;
  appendString(out_, k);
  out_ += ':';
  if (indent_ != Indent::None) out_ += ' ';
  afterKey_ = true;
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::number(double d) {
  if (!std::isfinite(d)) appendNumber(out_, d);  // throws before anything is written
  beforeValue();
  appendNumber(out_, d);
}

void Writer::integer(std::int64_t i) {
  beforeValue();
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars has room.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendString(out_, s);
}

void Writer::raw(std::string_view json) {
  beforeValue();
  out_ += compactRaw(json);
}

void Writer::value(const Value& v) {
  // An explicit stack instead of recursion: parsed values nest 10000 deep.
  struct Open {
    const Value* v;
    std::size_t next;               // arrays
    Object::const_iterator member;  // objects
  };
  std::vector<Open> open;
  const Value* cur = &v;
  // Each turn writes cur, if set, then takes the next item of the innermost open container or
  // closes it. For [1,[2]]: the outer array opens, 1 is written, the inner array opens, 2 is
  // written, the inner closes, then the outer.
  for (;;) {
    if (cur) {
      switch (cur->kind()) {
        case Value::Kind::Null: null(); break;
        case Value::Kind::Bool: boolean(cur->asBool()); break;
        case Value::Kind::Number:
          if (cur->isInteger())
            integer(cur->asInteger());
          else
            number(cur->asNumber());
          break;
        case Value::Kind::String: string(cur->asString()); break;
        case Value::Kind::Array:
          beginArray();
          open.push_back({cur, 0, {}});
          break;
        case Value::Kind::Object:
          beginObject();
          open.push_back({cur, 0, cur->asObject().begin()});
          break;
      }
      cur = nullptr;
    }
    if (open.empty()) return;
    Open& top = open.back();
    if (top.v->isArray()) {
      const Array& a = top.v->asArray();
      if (top.next < a.size()) {
        // The position moves on before the item is written: a nested container is pushed to open,
        // which may move its entries and leave top dangling.
        cur = &a[top.next++];
        continue;
      }
      endArray();
    } else {
      if (top.member != top.v->asObject().end()) {
        key(top.member->first);
        cur = &top.member->second;
        ++top.member;
        continue;
      }
      endObject();
    }
    open.pop_back();
  }
}

std::string write(const Value& v, Indent indent) {
  std::string out;
  Writer w(out, indent);
  w.value(v);
  return out;
}

}  // namespace json
