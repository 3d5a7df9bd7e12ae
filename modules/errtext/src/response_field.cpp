#include "errtext/response_field.h"

#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "core/result_codes.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The reading of sscanf(pair, "%[^=]=%s", name, value): the name runs to the
// first '=' (a pair starting with '=' has an empty name and value), the
// value skips leading white space and ends at the next.
void SplitPair(std::string_view pair, std::string& name, std::string& value) {
  name.clear();
  value.clear();
  auto eq = pair.find('=');
  if (eq == 0) return;
  name = pair.substr(0, eq);
  if (eq == std::string_view::npos) return;
  size_t i = eq + 1;
  while (i < pair.size() && IsSpace(pair[i])) ++i;
  size_t end = i;
  while (end < pair.size() && !IsSpace(pair[end])) ++end;
  value = pair.substr(i, end - i);
}

}  // namespace

uint32_t GetResponseField(const char* text, const char* name, CTriString* value) {
  if (name == nullptr || value == nullptr) return rc::kInvalidParam;
  std::string pairName, pairValue;
  for (const CTriString& pair : SplitString(CTriString(text), CTriString("&"))) {
    // A pair ends at an embedded NUL, as the C text would.
    SplitPair(std::string_view(pair.GetA()), pairName, pairValue);
    if (pairName == name) {
      value->SetA(pairValue);
      return rc::kOk;
    }
  }
  return rc::kFileNotFound;
}

uint32_t GetJsonField(const char* json, const char* name, CTriString* value) {
  if (name == nullptr || value == nullptr) return rc::kInvalidParam;
  try {
    std::string doc = json == nullptr ? std::string() : std::string(json);
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["collectComments"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(doc.data(), doc.data() + doc.size(), &root, &errors)) return rc::kInvalidData;
    if (!root.isObject()) return rc::kInvalidData;
    const Json::Value* member = root.find(name, name + std::char_traits<char>::length(name));
    std::string text;
    if (member != nullptr && (member->isString() || member->isNumeric() || member->isBool()))
      text = member->asString();
    value->SetA(text);
    return rc::kOk;
  } catch (const std::bad_alloc&) {
    return rc::kOutOfMemory;
  } catch (const std::exception&) {
    return rc::kInvalidData;
  }
}
