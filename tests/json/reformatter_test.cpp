// Reformatter: reformat of a text given in parts while it arrives must
// write exactly what reformat writes of the whole, or fail as it fails,
// wherever the parts end and wherever the text moves between them.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/json.hpp"

using json::Indent;

namespace {

// What reformat gives: the output, or "error: " and the message.
std::string whole(std::string_view text, Indent indent) {
  std::string out;
  try {
    json::reformat(text, indent, [&](std::string_view piece) { out += piece; });
  } catch (const json::ParseError& e) {
    return std::string("error: ") + e.what();
  }
  return out;
}

// The same through a Reformatter given `text` cut at each of `cuts`, each
// part in a string of its own (so the text moves every time).
std::string inParts(std::string_view text, Indent indent, const std::vector<std::size_t>& cuts, std::size_t step = 1) {
  json::Reformatter r(step);
  for (std::size_t cut : cuts) r.advance(std::string(text.substr(0, cut)));
  const std::string all(text);
  std::string out;
  try {
    r.write(all, indent, [&](std::string_view piece) { out += piece; });
  } catch (const json::ParseError& e) {
    EXPECT_EQ(out, "") << "handed on before the error";
    return std::string("error: ") + e.what();
  }
  return out;
}

// Texts with every kind of token, nesting and fault, each to be cut
// inside and between all of its tokens.
const std::vector<std::string>& probes() {
  static const std::vector<std::string> texts = {
      "0",
      "  -0.50e+10  ",
      "123456789012345678901234567890",
      "\"top \\\"quoted\\\" \\u00e9\\ud83d\\ude00 <&> \xe2\x80\xa8\"",
      "true",
      "false",
      "null",
      "[ ]",
      "{ }",
      "[1,[2,[3,[]]],{},\"x\",true,false,null,-1.5e-7,0.000001]",
      R"({"b":1,"a":2,"c":{"z":[],"y":{}}})",
      R"({"a":1,"a":2,"b":{"x":1,"x":{"deep":[1,2,{"q":1,"q":[]}]}},"a":3})",
      R"({"\u0062":1,"a":2,"b":3,"\u0061":4})",
      "{\n  \"id\" : 1 ,\n  \"tags\" : [ \"a\" , \"b\" ] ,\t\"more\":{\"z\":null,\"y\":[1e21,1E-7]}\n}\n",
      // faults: at the end, inside tokens, after values, out of range
      "",
      "   ",
      "[1,2",
      "{\"a\":",
      "{\"a\"",
      "\"abc\\u12",
      "tru",
      "1.",
      "-",
      "1e+",
      "[1,]",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "[1 2]",
      "{1:2}",
      "nul x",
      "\"a\x01\"",
      "[\"\\x\"]",
      "0 1",
      "{} x",
      "[1e400, 2]",
      "[1e400, x]",
      "[1, 1e400",
      "[[[[[[[[[[]]]]]]]]]",
  };
  return texts;
}

}  // namespace

TEST(JsonReformatter, AnyOneCutGivesWhatTheWholeTextGives) {
  for (const std::string& text : probes()) {
    for (Indent indent : {Indent::None, Indent::TwoSpaces}) {
      const std::string want = whole(text, indent);
      for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        EXPECT_EQ(inParts(text, indent, {cut}), want) << text << " cut at " << cut;
      }
    }
  }
}

TEST(JsonReformatter, ByteByByteGivesWhatTheWholeTextGives) {
  for (const std::string& text : probes()) {
    std::vector<std::size_t> cuts;
    for (std::size_t cut = 0; cut <= text.size(); ++cut) cuts.push_back(cut);
    for (Indent indent : {Indent::None, Indent::TwoSpaces}) {
      EXPECT_EQ(inParts(text, indent, cuts), whole(text, indent)) << text;
    }
  }
}

TEST(JsonReformatter, LargeTextsInRandomPartsAndSteps) {
  // A document of many shapes, long strings and deep nesting, of a few
  // hundred KiB, cut into parts of random sizes, with the default step
  // and a small one.
  std::mt19937_64 rng(5);
  std::string text = "{\"rows\":[";
  for (int i = 0; text.size() < (400u << 10); ++i) {
    if (i) text += ',';
    text += "{\"id\":" + std::to_string(i) + ",\"c\":\"" + std::string(rng() % 40, 'x') + "\\n\",\"b\":[" +
            std::to_string(rng() % 1000) + ".25,true,null,{\"z\":1,\"a\":[]}]";
    if (i % 97 == 0) text += ",\"long\":\"" + std::string(100000, 'y') + "\"";
    text += "}";
  }
  text += "],\"count\":1e5}";
  const std::string want = whole(text, Indent::TwoSpaces);
  ASSERT_EQ(want.rfind("error", 0), std::string::npos) << want.substr(0, 200);
  for (std::size_t step : {std::size_t{1}, std::size_t{4096}, json::Reformatter::kStep}) {
    for (int round = 0; round < 3; ++round) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = 0; at < text.size(); at += 1 + rng() % 30000) cuts.push_back(at);
      EXPECT_EQ(inParts(text, Indent::TwoSpaces, cuts, step), want) << "step " << step;
    }
  }
  // A fault far in is found on the way and reported as the whole text
  // reports it.
  std::string broken = text;
  broken[broken.size() / 2] = '\x01';
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; at < broken.size(); at += 20000) cuts.push_back(at);
  EXPECT_EQ(inParts(broken, Indent::TwoSpaces, cuts, 4096), whole(broken, Indent::TwoSpaces));
}
