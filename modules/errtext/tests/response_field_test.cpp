/*
 * Runs tables of inputs through the two field readers, one for name=value pairs joined by '&' and
 * one for JSON objects. Both have the same signature, so one helper checks the result code, the
 * value and the null-argument cases for either. The readers differ on an absent name: the pair
 * reader reports it as not found, the JSON reader succeeds with an empty value.
 */
#include "errtext/response_field.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "core/result_codes.h"

namespace {

struct FieldCase {
  const char* text;
  const char* name;
  uint32_t code;
  // Compared only when the code is kOk; failing rows leave it empty.
  const char* value;
};

using FieldReader = uint32_t (*)(const char*, const char*, CTriString*);

void ExpectFields(FieldReader read, std::span<const FieldCase> cases) {
  for (const auto& c : cases) {
    std::string shown = c.text ? c.text : "(null)";
    // A non-empty start value tells a reader that wrote an empty string from one that wrote
    // nothing.
    CTriString value("untouched");
    EXPECT_EQ(read(c.text, c.name, &value), c.code) << shown;
    // A failure leaves the value as it was.
    EXPECT_EQ(value.GetStringA(), c.code == rc::kOk ? c.value : "untouched") << shown;
  }
  CTriString value;
  // The text is valid for this check, so the null name alone must cause the refusal.
  EXPECT_EQ(read("{}", nullptr, &value), rc::kInvalidParam);
  EXPECT_EQ(read("{}", "a", nullptr), rc::kInvalidParam);
}

TEST(ResponseField, Table) {
  const FieldCase cases[] = {
      {"result=0&sam_id=12 34&x=1", "sam_id", rc::kOk, "12"},  // ends at the blank
      {"sam_id=5", "sam", rc::kFileNotFound, ""},              // a prefix is no match
      {"sam=1&sam_id=5", "sam_id", rc::kOk, "5"},
      {"&&x=1&", "x", rc::kOk, "1"},  // empty pairs kept
      {"a=1&&b=2", "b", rc::kOk, "2"},
      {"a=1&a=2", "a", rc::kOk, "1"},     // first match wins
      {"flag&x=1", "flag", rc::kOk, ""},  // no '=': empty value
      {"msg=&x=1", "msg", rc::kOk, ""},
      {"a= 7 8", "a", rc::kOk, "7"},               // leading blanks skipped
      {"sig=ab+/==&x", "sig", rc::kOk, "ab+/=="},  // no unescaping, '=' kept
      {"v=%41", "v", rc::kOk, "%41"},
      {"=x&y=2", "y", rc::kOk, "2"},
      {"name value=3", "name value", rc::kOk, "3"},
      {"", "x", rc::kFileNotFound, ""},
      {nullptr, "x", rc::kFileNotFound, ""},
      {"A=1", "a", rc::kFileNotFound, ""},
  };
  ExpectFields(GetResponseField, cases);
}

// Strings, numbers and booleans come back as text; objects, arrays, null and missing members give
// an empty value with kOk. Comments are accepted, but a root that is not an object is invalid
// data.
TEST(JsonField, Table) {
  const FieldCase cases[] = {
      {R"({"status":"ok","n":1})", "status", rc::kOk, "ok"},
      {R"({"status":"ok"})", "missing", rc::kOk, ""},
      {R"({"result_status": 0})", "result_status", rc::kOk, "0"},
      {R"({"n": -41, "u": 4294967295, "r": 1.5})", "n", rc::kOk, "-41"},
      {R"({"u": 4294967295})", "u", rc::kOk, "4294967295"},
      {R"({"r": 1.5})", "r", rc::kOk, "1.5"},
      {R"({"b": true})", "b", rc::kOk, "true"},
      {R"({"o": {"k": "v"}})", "o", rc::kOk, ""},
      {R"({"a": [1, 2]})", "a", rc::kOk, ""},
      {R"({"z": null})", "z", rc::kOk, ""},
      {"/* lead */ {\"k\": \"v\" // tail\n}", "k", rc::kOk, "v"},
      {"not json", "k", rc::kInvalidData, ""},
      {"", "k", rc::kInvalidData, ""},
      {nullptr, "k", rc::kInvalidData, ""},
      {R"({"k": "v")", "k", rc::kInvalidData, ""},
      {"5", "k", rc::kInvalidData, ""},  // root not an object
      {"[1]", "k", rc::kInvalidData, ""},
      {R"("text")", "k", rc::kInvalidData, ""},
      {"null", "k", rc::kInvalidData, ""},
  };
  ExpectFields(GetJsonField, cases);
}

TEST(JsonField, DeepNestingIsRefusedNotACrash) {
  // Far beyond the JSON reader's nesting limit. The reader throws there, and GetJsonField turns
  // the exception into kInvalidData.
  std::string deep(100000, '[');
  CTriString value;
  EXPECT_EQ(GetJsonField(deep.c_str(), "k", &value), rc::kInvalidData);
}

}  // namespace
