#include "cardaccess/name_array.h"

#include <cstring>

namespace cardaccess {

NameArray::~NameArray() {
  if (array == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) delete[] array[i];
  delete[] array;
}

std::unique_ptr<NameArray> MakeNameArray(std::span<const std::string> names, size_t slack) {
  auto list = std::make_unique<NameArray>();
  list->array = new char*[names.empty() ? 1 : names.size()]();
  for (const std::string& name : names) {
    char* copy = new char[name.size() + slack]();
    std::memcpy(copy, name.data(), name.size());
    list->array[list->count++] = copy;
  }
  return list;
}

}  // namespace cardaccess
