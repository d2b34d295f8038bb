// Writing: number and string text by the wire rules, and the Writer.

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/json.hpp"
#include "platform/json_internal.hpp"

namespace platform::json {

// The shortest digits that read back to d, laid out as ECMAScript's
// Number::toString does: plain from 1e-6 up to below 1e21.
char* detail::formatNumber(char* out, double d) {
  // The sign bit, unlike d < 0, also catches negative zero, which comes out as "-0". The digits
  // are then made from the absolute value, so no second sign appears.
  if (std::signbit(d)) *out++ = '-';
  if (d == 0) {
    *out++ = '0';
    return out;
  }
  char buf[32];
  // Without a precision, to_chars gives the shortest form that reads back, at most 17 digits,
  // which fits both buf and digits.
  char* end = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific).ptr;
  char* e = std::find(buf, end, 'e');
  char digits[20];
  int k = 0;
  for (char* p = buf; p < e; ++p)
    if (*p != '.') digits[k++] = *p;
  int exp = 0;
  // from_chars takes a minus but no plus, so a plus is skipped. For 12.5 the text is "1.25e+01":
  // digits 125, k = 3, exp = 1, n = 2.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp);
  int n = exp + 1;  // d = 0.digits * 10^n

  // A whole number, padded with zeros: 1200 has digits 12 and n = 4. 1e20 gives n = 21 and stays
  // plain; 1e21 gives n = 22 and takes an exponent.
  if (k <= n && n <= 21) {
    out = std::copy_n(digits, k, out);
    out = std::fill_n(out, n - k, '0');
  } else if (0 < n && n <= 21) {
    out = std::copy_n(digits, n, out);
    *out++ = '.';
    out = std::copy_n(digits + n, k - n, out);
  } else if (-6 < n && n <= 0) {
    *out++ = '0';
    *out++ = '.';
    // For 0.00025, n is -3, so three zeros go between the point and the digits 25.
    out = std::fill_n(out, -n, '0');
    out = std::copy_n(digits, k, out);
  } else {
    *out++ = digits[0];
    if (k > 1) {
      *out++ = '.';
      out = std::copy_n(digits + 1, k - 1, out);
    }
    *out++ = 'e';
    *out++ = n - 1 < 0 ? '-' : '+';
    // Written afresh because the scientific form pads the exponent to two digits: 1e-07 there
    // becomes 1e-7 here.
    out = std::to_chars(out, out + 8, std::abs(n - 1)).ptr;
  }
  return out;
}

void appendNumber(std::string& out, double d) {
  if (std::isnan(d)) throw Error("json: unsupported value: NaN");
  if (std::isinf(d)) throw Error(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // The longest result is 25 bytes: a sign, "0.", five zeros and 17 digits.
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
  out_.append(2 * static_cast<std::size_t>(depth_), ' ');
}

// Places the comma and line break a value needs. After a key both are already written, so only the
// flag is cleared; at depth 0 nothing is added.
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
  // Lowered before the line break, so the closing brace aligns with the line that opened it. If
  // first_ is still true the object is empty and stays "{}".
  --depth_;
  if (!first_) newline();
  out_ += '}';
  // One flag serves all depths: the closed object now counts as an element of its parent, so the
  // next sibling gets a comma.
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
  // Tells the next beforeValue() to add no separator; a value must follow.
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

// cur is the value to write next; when it is null, the innermost open container supplies one or
// closes. The stack points into v, which must stay unchanged meanwhile.
void Writer::value(const Value& v) {
  // An explicit stack instead of recursion: parsed values nest 10000 deep.
  struct Open {
    const Value* v;
    std::size_t next;               // arrays
    Object::const_iterator member;  // objects
  };
  std::vector<Open> open;
  const Value* cur = &v;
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
        // Advanced before the element is written, so that the array resumes at the following one
        // once a nested container has closed.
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
    // cur is still null here, so the next pass carries on with the parent, or returns if none is
    // left.
    open.pop_back();
  }
}

std::string write(const Value& v, Indent indent) {
  std::string out;
  Writer w(out, indent);
  w.value(v);
  return out;
}

}  // namespace platform::json
