// Writes a large JSON reply for the benchmark: an object holding an array
// of research records, shaped like what the service returns (nested objects,
// strings with escapes and non-ASCII text, integers, floats in several
// spellings, booleans, nulls, keys in no particular order). Output is the
// same for the same size, so runs can be compared.
//
//   tidewharf-bench-reply OUT [--max-bytes N] [--table|--hard|--nested]
//     default size: just under 16 MiB; text-heavy records, or with --table
//     rows of many short values, or with --hard rows of every escape,
//     integers beyond 2^53 and numbers with exponents, or with --nested
//     trees of nested objects with mixed values
//
// The file is written beside OUT and renamed into place, so an interrupted
// run never leaves a truncated document behind.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

// splitmix64: tiny, fast and deterministic across platforms, unlike the
// distributions of <random>.
class Rng {
 public:
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
  template <std::size_t N>
  std::string_view pick(const std::string_view (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::uint64_t s_ = 0x7469646577686172ull;
};

// Text as it already appears inside a JSON string: escapes are written out.
constexpr std::string_view kWords[] = {
    "climate",        "policy",
    "survey",         "respondents",
    "regional",       "income",
    "panel",          "cohort",
    "analysis",       "evidence",
    "naïve",          "café",
    "Zürich",         "São Paulo",
    "Kraków",         "東京",
    "Ελληνικά",       "данные",
    "مرحبا",          "🚀",
    "\\\"quoted\\\"", "C:\\\\data\\\\raw",
    "line\\nbreak",   "tab\\tseparated",
    "caf\\u00e9",     "\\ud83d\\ude00",
    "a\\/b",          "R&D",
    "x < y",          "p > 0.05",
    "median",         "variance",
    "sampling",       "weights",
    "households",     "urban",
    "rural",          "mobility",
};
constexpr std::string_view kNames[] = {
    "Zoë Ångström", "Mateus Conceição", "Aiko Tanaka",    "Søren Kierkegaard-Holm",
    "Léa Dubois",   "Oğuz Yılmaz",      "Nguyễn Thị Lan", "Małgorzata Wiśniewska",
    "Ada Okafor",   "José Ñúñez",
};
constexpr std::string_view kKinds[] = {"source", "persona", "finding", "dataset", "quote"};
constexpr std::string_view kCountries[] = {"DE", "BR", "JP", "DK", "FR", "TR", "VN", "PL", "NG", "ES"};

class Writer {
 public:
  std::string out;

  void key(std::string_view k) {
    sep();
    out += '"';
    out += k;
    out += "\":";
    fresh_ = true;
  }
  void open(char c) {
    sep();
    out += c;
    fresh_ = true;
  }
  void close(char c) {
    out += c;
    fresh_ = false;
  }
  void str(std::string_view s) {
    sep();
    out += '"';
    out += s;
    out += '"';
  }
  void integer(std::int64_t v) {
    sep();
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  // Shortest round-trip digits, as most servers print a double.
  void real(double v) {
    sep();
    char buf[32];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  // A float in a spelling of its own (e.g. 6.02E+23, 1.50), which a
  // reader has to normalise rather than copy.
  void number(std::string_view literal) {
    sep();
    out += literal;
  }
  void boolean(bool b) {
    sep();
    out += b ? "true" : "false";
  }
  void null() {
    sep();
    out += "null";
  }

 private:
  // Commas are placed by whoever comes next, so callers never track them.
  void sep() {
    if (!fresh_ && !out.empty() && out.back() != ':') out += ',';
    fresh_ = false;
  }
  bool fresh_ = true;
};

void sentence(Writer& w, Rng& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += rng.pick(kWords);
  }
  w.str(s);
}

void record(Writer& w, Rng& rng, std::uint64_t n) {
  char id[32];
  std::snprintf(id, sizeof id, "rec-%08llu", static_cast<unsigned long long>(n));
  w.open('{');
  w.key("id");
  w.str(id);
  w.key("title");
  sentence(w, rng, 4 + static_cast<int>(rng.below(6)));
  w.key("kind");
  w.str(rng.pick(kKinds));
  w.key("score");
  w.real(std::round(rng.unit() * 1e4) / 1e4);
  w.key("rank");
  w.integer(static_cast<std::int64_t>(rng.below(100000)));
  w.key("published");
  w.boolean(rng.chance(80));
  w.key("retracted_at");
  w.null();
  w.key("author");
  w.open('{');
  w.key("name");
  w.str(rng.pick(kNames));
  w.key("orcid");
  if (rng.chance(50))
    w.null();
  else {
    char orcid[24];
    std::snprintf(orcid, sizeof orcid, "0000-000%u-%04u-%04u", static_cast<unsigned>(rng.below(10)),
                  static_cast<unsigned>(rng.below(10000)), static_cast<unsigned>(rng.below(10000)));
    w.str(orcid);
  }
  w.key("h_index");
  w.integer(static_cast<std::int64_t>(rng.below(120)));
  w.key("country");
  w.str(rng.pick(kCountries));
  w.close('}');
  w.key("location");
  w.open('{');
  w.key("lon");
  w.real(rng.unit() * 360 - 180);
  w.key("lat");
  w.real(rng.unit() * 180 - 90);
  w.close('}');
  w.key("url");
  w.str("https://research.example.org/items/" + std::to_string(n) + "?ref=feed&lang=en");
  w.key("abstract");
  sentence(w, rng, 8 + static_cast<int>(rng.below(24)));
  w.key("tags");
  w.open('[');
  for (std::uint64_t i = 0, k = rng.below(5); i < k; ++i) w.str(rng.pick(kWords));
  w.close(']');
  w.key("metrics");
  w.open('{');
  w.key("views");
  w.integer(static_cast<std::int64_t>(rng.below(10000000)));
  w.key("citations");
  w.integer(static_cast<std::int64_t>(rng.below(5000)));
  w.key("weight");
  w.real(rng.unit() * 1e-6);
  w.key("population");
  w.number(rng.chance(50) ? "6.02E+23" : "1.50");
  w.key("delta");
  w.integer(-static_cast<std::int64_t>(rng.below(1000)));
  w.key("checked");
  w.boolean(rng.chance(50));
  w.close('}');
  w.key("embedding");
  w.open('[');
  for (int i = 0; i < 16; ++i) w.real(rng.unit() * 2 - 1);
  w.close(']');
  w.key("revisions");
  w.open('[');
  for (std::uint64_t i = 0, k = 1 + rng.below(3); i < k; ++i) {
    w.open('{');
    w.key("by");
    w.str(rng.pick(kNames));
    w.key("at");
    char at[32];
    std::snprintf(at, sizeof at, "2024-%02u-%02uT%02u:%02u:00Z", static_cast<unsigned>(1 + rng.below(12)),
                  static_cast<unsigned>(1 + rng.below(28)), static_cast<unsigned>(rng.below(24)),
                  static_cast<unsigned>(rng.below(60)));
    w.str(at);
    w.key("note");
    if (rng.chance(30))
      w.null();
    else
      sentence(w, rng, 3 + static_cast<int>(rng.below(8)));
    w.close('}');
  }
  w.close(']');
  w.close('}');
}

// A row of a data table: many short values, as in a panel's answers or a
// sampled cohort. Readers that build a node per value pay most here.
void row(Writer& w, Rng& rng, std::uint64_t n) {
  w.open('{');
  w.key("id");
  w.integer(static_cast<std::int64_t>(n));
  w.key("c");
  w.str(rng.pick(kCountries));
  w.key("ok");
  w.boolean(rng.chance(70));
  w.key("p");
  w.real(std::round(rng.unit() * 1e3) / 1e3);
  w.key("q");
  w.open('[');
  for (int i = 0; i < 12; ++i) w.integer(static_cast<std::int64_t>(rng.below(6)));
  w.close(']');
  w.key("x");
  if (rng.chance(20))
    w.null();
  else
    w.integer(static_cast<std::int64_t>(rng.below(1000)));
  w.close('}');
}

// A row of the hardest spellings: every escape JSON has, characters the
// writer must escape (<, >, &, U+2028, U+2029) and ones it must not,
// integers beyond 2^53, which lose digits on the way through a double, and
// numbers with exponents, which are always rewritten.
void hardRow(Writer& w, Rng& rng, std::uint64_t n) {
  static constexpr std::string_view kEscapes[] = {
      "\\\"",
      "\\\\",
      "\\/",
      "\\b",
      "\\f",
      "\\n",
      "\\r",
      "\\t",
      "\\u0000",
      "\\u001f",
      "\\u007F",
      "\\u00e9",
      "\\u20AC",
      "\\u2028",
      "\\u2029",
      "\\ud83d\\ude00",
      "\\u003c",
      "\\u0026",
      "<",
      ">",
      "&",
      "\xe2\x80\xa8",
      "\xe2\x80\xa9",
      "\xc3\xa9",
      "\xe6\x9d\xb1",
      "\xf0\x9f\x9a\x80",
      "plain",
      "text",
      " ",
      "0",
  };
  static constexpr std::string_view kExponents[] = {"1e21",   "1E+21",   "1.5e-7",   "6.02E+23",
                                                    "-3e-10", "2.5e300", "1e-6",     "12e2",
                                                    "0.1e1",  "-0e0",    "4.9e-324", "1.7976931348623157e308"};
  w.open('{');
  w.key("id");
  w.integer(static_cast<std::int64_t>(n));
  w.key("big");
  w.integer(static_cast<std::int64_t>((1ull << 53) + 1 + rng.below(1ull << 60)));
  w.key("exp");
  w.number(rng.pick(kExponents));
  w.key("text");
  std::string s;
  for (int i = 0, k = 4 + static_cast<int>(rng.below(12)); i < k; ++i) s += rng.pick(kEscapes);
  w.str(s);
  w.key("\\u006bey");  // a key with an escape, sorted by what it decodes to
  w.str(rng.pick(kEscapes));
  w.key("nums");
  w.open('[');
  for (int i = 0; i < 4; ++i) {
    if (rng.chance(50))
      w.number(rng.pick(kExponents));
    else
      w.integer(-static_cast<std::int64_t>((1ull << 53) + rng.below(1ull << 62)));
  }
  w.close(']');
  w.close('}');
}

// A tree of nested objects with mixed values: keys in no order, objects
// inside objects (and arrays of them) down to a few levels, and at every
// level short and long strings, integers, floats, booleans and nulls, as in
// a configuration, a plan or a result document of many parts.
void nestedNode(Writer& w, Rng& rng, std::uint64_t n, int depth) {
  static constexpr std::string_view kKeys[] = {"name",   "value",  "kind",    "weight", "children", "meta",
                                               "label",  "count",  "enabled", "ratio",  "notes",    "source",
                                               "id",     "tags",   "limits",  "state",  "owner",    "created_at",
                                               "schema", "parent", "options", "score",  "unit",     "path"};
  w.open('{');
  const int members = 3 + static_cast<int>(rng.below(6));
  std::uint64_t used = 0;  // keys taken, so that none repeats
  for (int i = 0; i < members; ++i) {
    std::size_t k = rng.below(std::size(kKeys));
    while (used & (std::uint64_t{1} << k)) k = (k + 1) % std::size(kKeys);
    used |= std::uint64_t{1} << k;
    w.key(kKeys[k]);
    const std::uint64_t kind = depth < 5 && rng.chance(30) ? 0 : 1 + rng.below(8);
    switch (kind) {
      case 0:
        if (rng.chance(60)) {
          nestedNode(w, rng, n, depth + 1);
        } else {
          w.open('[');
          for (std::uint64_t j = 0, m = 1 + rng.below(3); j < m; ++j) nestedNode(w, rng, n, depth + 1);
          w.close(']');
        }
        break;
      case 1: w.str(rng.pick(kWords)); break;
      case 2: sentence(w, rng, 2 + static_cast<int>(rng.below(10))); break;
      case 3: w.integer(static_cast<std::int64_t>(rng.below(1000000)) - 1000); break;
      case 4: w.real(std::round(rng.unit() * 1e6) / 1e3); break;
      case 5: w.real(rng.unit() * 100 - 50); break;
      case 6: w.boolean(rng.chance(50)); break;
      case 7: w.null(); break;
      default: w.number(rng.chance(50) ? "1.5e-3" : "2E+10"); break;
    }
  }
  w.close('}');
}

void nested(Writer& w, Rng& rng, std::uint64_t n) { nestedNode(w, rng, n, 0); }

}  // namespace

int main(int argc, char** argv) {
  std::string outPath;
  std::uint64_t maxBytes = (16u << 20) - 1;
  enum class Shape { Records, Table, Hard, Nested } shape = Shape::Records;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--max-bytes" && i + 1 < argc) {
      maxBytes = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--table") {
      shape = Shape::Table;
    } else if (a == "--hard") {
      shape = Shape::Hard;
    } else if (a == "--nested") {
      shape = Shape::Nested;
    } else if (!a.empty() && a[0] != '-' && outPath.empty()) {
      outPath = a;
    } else {
      std::fprintf(stderr, "usage: tidewharf-bench-reply OUT [--max-bytes N] [--table|--hard|--nested]\n");
      return 2;
    }
  }
  if (outPath.empty()) {
    std::fprintf(stderr, "usage: tidewharf-bench-reply OUT [--max-bytes N] [--table|--hard|--nested]\n");
    return 2;
  }

  Rng rng;
  Writer w;
  w.out.reserve(maxBytes);
  w.open('{');
  w.key("service");
  w.str("research");
  w.key("records");
  w.open('[');

  // Room for the closing members; the count has at most 20 digits.
  constexpr std::string_view kTailShape = R"(],"count":,"next_cursor":null,"page":{"size":,"number":1}})";
  const std::size_t tailRoom = kTailShape.size() + 2 * 20;
  std::uint64_t count = 0;
  for (;;) {
    const std::size_t before = w.out.size();
    switch (shape) {
      case Shape::Table: row(w, rng, count + 1); break;
      case Shape::Hard: hardRow(w, rng, count + 1); break;
      case Shape::Records: record(w, rng, count + 1); break;
      case Shape::Nested: nested(w, rng, count + 1); break;
    }
    if (w.out.size() + tailRoom > maxBytes) {
      w.out.resize(before);
      break;
    }
    ++count;
  }
  if (count == 0) {
    std::fprintf(stderr, "tidewharf-bench-reply: --max-bytes %llu leaves no room for a record\n",
                 static_cast<unsigned long long>(maxBytes));
    return 1;
  }
  w.close(']');
  w.key("count");
  w.integer(static_cast<std::int64_t>(count));
  w.key("next_cursor");
  w.null();
  w.key("page");
  w.open('{');
  w.key("size");
  w.integer(static_cast<std::int64_t>(count));
  w.key("number");
  w.integer(1);
  w.close('}');
  w.close('}');

  const std::string tmp = outPath + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(w.out.data(), static_cast<std::streamsize>(w.out.size()));
    f.close();
    if (!f) {
      std::filesystem::remove(tmp);
      std::fprintf(stderr, "tidewharf-bench-reply: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, outPath, ec);
  if (ec) {
    std::filesystem::remove(tmp);
    std::fprintf(stderr, "tidewharf-bench-reply: cannot rename to %s: %s\n", outPath.c_str(), ec.message().c_str());
    return 1;
  }
  std::printf("%s: %zu bytes, %llu records\n", outPath.c_str(), w.out.size(), static_cast<unsigned long long>(count));
  return 0;
}
