/*
 * Defines a command's flags, parses its arguments into them and prints the usage listing. Each
 * defining method stores a flag with its default and returns a reference to the value, which parse
 * later overwrites in place, so flags are defined first, then parsed, then read through those
 * references. A user's mistake goes through fail, which writes the message and the usage before
 * throwing FlagError, while a request for help writes the usage alone and throws HelpRequested.
 */
#include "platform/flags.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/text.hpp"

namespace platform::flags {
namespace {

// Syntax and Range stay apart because parse words them differently: "parse error" and "value out
// of range".
enum class NumResult { Ok, Syntax, Range };

// Sets the bit that separates the cases, so 'X' becomes 'x'. Other characters may change too, but
// none of them turns into a letter, so comparing the result with letters is sound.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Other spellings, such as "yes", "tRUE" or an empty text, give nullopt.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Underscores may only separate digits, or follow a base prefix.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1F" passes, while "_1", "1__0" and "1_" do not.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned number whose base comes from its prefix: 0x, 0o, 0b, or a
// leading 0 for octal. Overflow is reported as soon as it happens, even if a
// bad character follows, so that "out of range" wins over "parse error".
NumResult parseUnsigned(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return NumResult::Syntax;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. "0x" alone is therefore read as octal and
    // fails on the 'x', while "0" leaves no digits to read and gives 0.
    const char prefix = s.size() >= 3 ? lower(s[1]) : '\0';
    base = prefix == 'b' ? 2 : prefix == 'x' ? 16 : 8;
    s.remove_prefix(prefix == 'b' || prefix == 'o' || prefix == 'x' ? 2 : 1);
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The smallest n whose product with base no longer fits. In base 10 it is 1844674407370955162,
  // ten times which is just above the largest 64-bit value.
  const std::uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return NumResult::Syntax;
    }
    // Also refuses letters beyond the base, such as 'g' (16) in a hexadecimal number or '8' after
    // a leading 0.
    if (digit >= base) return NumResult::Syntax;
    if (n >= cutoff) return NumResult::Range;
    n *= base;
    const std::uint64_t next = n + digit;
    // The product fits, but adding the digit may still wrap: 18446744073709551610 + 6 gives 0,
    // which is less than n.
    if (next < n) return NumResult::Range;
    n = next;
  }
  // Checks the text with its prefix, since s has lost it: in "0_7" the underscore is valid only
  // because of the 0 before it.
  if (underscores && !underscoresOk(whole)) return NumResult::Syntax;
  out = n;
  return NumResult::Ok;
}

NumResult parseInteger(std::string_view s, std::int64_t& out) {
  if (s.empty()) return NumResult::Syntax;
  const bool negative = s[0] == '-';
  // Takes off one sign only, so "+-5" fails in parseUnsigned, and so does "-", which leaves
  // nothing.
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  std::uint64_t magnitude = 0;
  if (const NumResult r = parseUnsigned(s, magnitude); r != NumResult::Ok) return r;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // The negative range reaches one further: -9223372036854775808 is accepted, the same number
  // without its sign is not.
  if (magnitude > kLimit || (!negative && magnitude == kLimit)) return NumResult::Range;
  if (negative) {
    // That magnitude has no positive int64 counterpart to negate, so the minimum is given
    // directly.
    out = magnitude == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  } else {
    out = static_cast<std::int64_t>(magnitude);
  }
  return NumResult::Ok;
}

// The complaint goes to the error stream; if that stream is broken, the
// parse error itself is still the one worth reporting.
void report(io::Writer& output, std::string_view text) {
  try {
    output.write(text);
  } catch (const Error&) {}
}

// A back-quoted word in the help text names the value in the listing and
// loses its quotes; otherwise the kind word is used.
std::pair<std::string, std::string> unquoteHelp(const std::string& help, std::string kindWord) {
  // "write to `file`" gives the word "file" and the help "write to file". Only the first pair
  // counts, and a single back-quote leaves the help as it is.
  const std::size_t open = help.find('`');
  if (open != std::string::npos) {
    const std::size_t close = help.find('`', open + 1);
    if (close != std::string::npos) {
      std::string word = help.substr(open + 1, close - open - 1);
      std::string plain = help.substr(0, open) + word + help.substr(close + 1);
      return {std::move(word), std::move(plain)};
    }
  }
  return {std::move(kindWord), help};
}

}  // namespace

FlagSet::FlagSet(std::string name, io::Writer& output) : name_(std::move(name)), output_(output) {}

FlagSet::Flag& FlagSet::define(std::string name, Kind kind, std::string help) {
  // parse could not match such a name: it refuses a third dash and cuts the name at the first '='.
  // This is a mistake in the program, not in the user's input, hence logic_error.
  if (name.starts_with('-') || name.find('=') != std::string::npos) {
    throw std::logic_error("flag " + text::quote(name) + " cannot be parsed");
  }
  for (const Flag& f : flags_) {
    if (f.name == name) throw std::logic_error(name_ + " flag redefined: " + name);
  }
  Flag& flag = flags_.emplace_back();
  flag.name = std::move(name);
  flag.kind = kind;
  flag.help = std::move(help);
  return flag;
}

std::string& FlagSet::text(std::string name, std::string def, std::string help) {
  Flag& flag = define(std::move(name), Kind::Text, std::move(help));
  // The default is kept as text apart from the value, so usage still shows it after parse has
  // changed the value. It has to be copied before the next line moves def away.
  flag.defText = def;
  flag.textValue = std::move(def);
  return flag.textValue;
}

std::int64_t& FlagSet::integer(std::string name, std::int64_t def, std::string help) {
  Flag& flag = define(std::move(name), Kind::Integer, std::move(help));
  flag.defText = std::to_string(def);
  flag.intValue = def;
  return flag.intValue;
}

bool& FlagSet::boolean(std::string name, bool def, std::string help) {
  Flag& flag = define(std::move(name), Kind::Boolean, std::move(help));
  flag.defText = def ? "true" : "false";
  flag.boolValue = def;
  return flag.boolValue;
}

std::vector<std::string>& FlagSet::list(std::string name, std::string help) {
  // No default is set, and parse appends one entry per occurrence instead of replacing the value.
  return define(std::move(name), Kind::List, std::move(help)).listValue;
}

void FlagSet::fail(const std::string& message) {
  report(output_, message + "\n" + usage());
  throw FlagError(message);
}

void FlagSet::parse(const std::vector<std::string>& args) {
  std::size_t next = 0;
  // What is left stays visible through args() even when parsing fails.
  const auto keepRest = [&] { rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end()); };
  // What remains depends on when this runs: an argument with bad syntax is still included, as next
  // has not moved past it, while an unknown flag is already left out.
  const auto failHere = [&](const std::string& message) {
    keepRest();
    fail(message);
  };

  while (next < args.size()) {
    const std::string& arg = args[next];
    // The first argument that is not a flag ends parsing and stays in the rest, as does a lone
    // "-"; "--" ends it too but is consumed. In "-v file -x", with -v a switch, "file" and "-x"
    // remain.
    if (arg.size() < 2 || arg[0] != '-') break;
    const std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      ++next;
      break;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') failHere("bad flag syntax: " + arg);
    ++next;

    std::optional<std::string> value;
    // Only the first '=' splits, so "-a=b=c" gives "b=c". "-a=" gives an empty value, which is not
    // the same as none.
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }

    const auto found = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
    if (found == flags_.end()) {
      // Tested only after the lookup, so a set may define its own "h" or "help".
      if (name == "h" || name == "help") {
        keepRest();
        report(output_, usage());
        throw HelpRequested();
      }
      failHere("flag provided but not defined: -" + std::string(name));
    }
    Flag& flag = *found;

    if (flag.kind == Kind::Boolean) {
      // A switch does not take the next argument: "-v false" sets it to true and leaves "false"
      // behind, so turning it off needs "-v=false".
      if (!value) {
        flag.boolValue = true;
        continue;
      }
      const std::optional<bool> parsed = parseBool(*value);
      if (!parsed) {
        failHere("invalid boolean value " + text::quote(*value) + " for -" + flag.name + ": parse error");
      }
      flag.boolValue = *parsed;
      continue;
    }

    if (!value) {
      if (next == args.size()) failHere("flag needs an argument: -" + flag.name);
      // The next argument is taken whatever it looks like, so "-n -5" passes -5 to n.
      value = args[next++];
    }
    switch (flag.kind) {
      case Kind::Text: flag.textValue = std::move(*value); break;
      case Kind::List: flag.listValue.push_back(std::move(*value)); break;
      case Kind::Integer:
        // parseInteger writes its result only on success, so a bad value leaves the earlier one in
        // place.
        if (const NumResult r = parseInteger(*value, flag.intValue); r != NumResult::Ok) {
          failHere("invalid value " + text::quote(*value) + " for flag -" + flag.name + ": " +
                   (r == NumResult::Range ? "value out of range" : "parse error"));
        }
        break;
      // Handled before the switch.
      case Kind::Boolean: break;
    }
  }
  keepRest();
}

std::string FlagSet::usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorts pointers, so the flags themselves stay in the order of their definition.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  for (const Flag* f : sorted) {
    std::string kindWord;
    switch (f->kind) {
      case Kind::Text: kindWord = "string"; break;
      case Kind::Integer: kindWord = "int"; break;
      case Kind::List: kindWord = "value"; break;
      // The word stays empty, so a switch shows one only if its help back-quotes it.
      case Kind::Boolean: break;
    }
    auto [word, help] = unquoteHelp(f->help, std::move(kindWord));
    // A one-letter name makes this 4 characters long, the limit tested below; a value word goes
    // over it.
    std::string entry = "  -" + f->name;
    if (!word.empty()) entry += " " + word;
    // A one-letter switch keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : help) {
      entry += c;
      // Indents the continuation lines of the help like its first.
      if (c == '\n') entry += "    \t";
    }
    // "", "0" and "false" read as no default whatever the kind, so a text
    // flag defaulting to "0" shows none either.
    if (f->defText != "" && f->defText != "0" && f->defText != "false") {
      entry += " (default " + (f->kind == Kind::Text ? text::quote(f->defText) : f->defText) + ")";
    }
    out += entry;
    out += '\n';
  }
  return out;
}

}  // namespace platform::flags
