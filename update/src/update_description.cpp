/*
 * Checks the size and tag count of a description, parses it in place with rapidxml and copies the
 * wanted values into the caller's UpdateInfo. Copies are needed because the parsed nodes point
 * into the local body, which ends with the call. Fields are written as they are read, so a failure
 * can leave the UpdateInfo partly filled.
 */
#include "update_description.h"

#include <algorithm>
#include <rapidxml/rapidxml.hpp>

namespace update {
namespace {

using Node = rapidxml::xml_node<char>;

// Copies by length, so a NUL made by "&#0;" is found here instead of cutting the value short.
bool Take(const char* value, size_t size, std::string* out) {
  out->assign(value, size);
  return out->find('\0') == std::string::npos;
}

bool ChildText(const Node* parent, const char* name, std::string* out) {
  const Node* child = parent->first_node(name);
  return child != nullptr && Take(child->value(), child->value_size(), out);
}

}  // namespace

rc::Code ParseUpdateDescription(std::string body, UpdateInfo* info) {
  if (body.size() > kMaxDescriptionBytes) return rc::kXmlParse;
  // Closing tags count too: "<a></a>" uses 2 of the 4096.
  if (static_cast<size_t>(std::count(body.begin(), body.end(), '<')) > kMaxDescriptionTags)
    return rc::kXmlParse;
  rapidxml::xml_document<char> doc;
  try {
    doc.parse<0>(body.data());
  } catch (const rapidxml::parse_error&) {
    return rc::kXmlParse;
  }
  const Node* r = doc.first_node("r");
  if (r == nullptr) return rc::kXmlParse;
  const rapidxml::xml_attribute<char>* u = r->first_attribute("u");
  if (u == nullptr || u->value_size() == 0 || !Take(u->value(), u->value_size(), &info->u))
    return rc::kXmlParse;
  if (!ChildText(r, "t", &info->t) || !ChildText(r, "ti", &info->ti)) return rc::kXmlParse;
  info->items.clear();
  for (const Node* i = r->first_node("i"); i != nullptr; i = i->next_sibling("i")) {
    std::string item;
    if (!Take(i->value(), i->value_size(), &item)) return rc::kXmlParse;
    info->items.push_back(std::move(item));
  }
  if (info->items.empty() || !ChildText(r, "s", &info->mode)) return rc::kXmlParse;
  const Node* p = r->first_node("p");
  if (p == nullptr) return rc::kXmlParse;
  // This "s" belongs to the package; the root's own "s" went to mode.
  if (!ChildText(p, "n", &info->n) || !ChildText(p, "v", &info->v) || !ChildText(p, "s", &info->s) ||
      !ChildText(p, "h", &info->h) || !ChildText(p, "g", &info->g))
    return rc::kXmlParse;
  return rc::kOk;
}

}  // namespace update
