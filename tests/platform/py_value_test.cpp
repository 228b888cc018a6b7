/*
 * Tests the helpers that let Json values be handled the way Python would handle them. py_str
 * writes scalars, lists and maps as Python text, py_truthy applies Python's emptiness rule, and
 * decimal_of accepts numbers and decimal texts while refusing everything else. Each table-driven
 * test wraps every case in SCOPED_TRACE, so a failure names its case.
 */
#include "platform/py_value.hpp"

#include "platform/json_value.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace korvex {
namespace {

// A top-level string is written bare, while strings inside lists and maps are single-quoted and
// switch to double quotes when the text holds an apostrophe; floats keep a trailing .0 and move to
// exponent form at the extremes, so 1e16 gives 1e+16 and 1.5e-5 gives 1.5e-05.
TEST(PyStr, WritesValuesAsPythonDoes) {
  const std::pair<Json, const char*> cases[] = {
      {Json("2024-05-01T10:00:00Z"), "2024-05-01T10:00:00Z"},
      {Json(""), ""},
      {Json(1700000000), "1700000000"},
      {Json(-5), "-5"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {Json(1700000000.0), "1700000000.0"},
      {Json(1e16), "1e+16"},
      {Json(1.5e-5), "1.5e-05"},
      {Json(0.0), "0.0"},
      {Json(true), "True"},
      {Json(false), "False"},
      {Json(nullptr), "None"},
      {Json::parse(R"(["a", 1, null, 2.5, true])"), "['a', 1, None, 2.5, True]"},
      {Json::parse(R"({"k": "it's", "n": {"x": "say \"hi\""}})"), R"({'k': "it's", 'n': {'x': 'say "hi"'}})"},
      {Json::parse(R"(["a\nb\\"])"), R"(['a\nb\\'])"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(py_str(value), expected);
  }
}

// A reply's field as deep as the reader takes it: lists and maps in turn around a text
// that needs quoting, each level written once around the one below.
TEST(PyStr, WritesAValueNestedAsDeepAsTheReaderTakes) {
  // Even levels open a list that starts with 1 and odd levels open a map under key k; the closing
  // loop counts back down, so every bracket matches its opener.
  constexpr int kDepth = 990;
  std::string json;
  std::string expected;
  for (int level = 0; level < kDepth; ++level) {
    json += level % 2 == 0 ? "[1, " : R"({"k": )";
    expected += level % 2 == 0 ? "[1, " : "{'k': ";
  }
  json += R"("it's \"x\"")";
  // The text holds both kinds of quote, so unlike the map case above it stays single-quoted, with
  // the apostrophe escaped.
  expected += R"('it\'s "x"')";
  for (int level = kDepth - 1; level >= 0; --level) {
    json += level % 2 == 0 ? "]" : "}";
    expected += level % 2 == 0 ? "]" : "}";
  }
  EXPECT_EQ(py_str(parse_json(json)), expected);
}

// Both zeros, including -0.0, are false, while NaN is true because it does not compare equal to
// zero; "0" and " " are non-empty strings and therefore true.
TEST(PyTruthy, EmptyValuesAreFalse) {
  for (const Json& v : {Json(nullptr), Json(false), Json(0), Json(0u), Json(0.0), Json(-0.0), Json(""), Json::array(),
                        Json::object()}) {
    SCOPED_TRACE(v.dump());
    EXPECT_FALSE(py_truthy(v));
  }
  for (const Json& v : {Json(true), Json(-1), Json(0.5), Json(" "), Json("0"), Json::array({0}),
                        Json::object({{"a", nullptr}}), Json(std::nan(""))}) {
    SCOPED_TRACE(v.dump());
    EXPECT_TRUE(py_truthy(v));
  }
}

// Surrounding blanks around a decimal text are ignored, and a boolean is refused even though it is
// stored as a number-like value.
TEST(DecimalOf, NumbersAndDecimalTextsOnly) {
  EXPECT_EQ(decimal_of(Json(2)), 2.0);
  EXPECT_EQ(decimal_of(Json(1.5)), 1.5);
  EXPECT_EQ(decimal_of(Json(" 1.69248805 ")), 1.69248805);
  for (const Json& v : {Json(true), Json(nullptr), Json("abc"), Json::array(), Json::object()}) {
    SCOPED_TRACE(v.dump());
    EXPECT_FALSE(decimal_of(v).has_value());
  }
}

}  // namespace
}  // namespace korvex
