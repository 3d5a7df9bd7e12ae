// The driver's own trace file: "PellDll_Decard_<pid>_<tid>.log" in the
// current directory, one append per line, created 0600. Off until LogSwitch
// turns it on; a file that cannot be opened is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace decard {

class Trace {
 public:
  bool On() const { return on_; }
  void SetOn(bool on) { on_ = on; }
  void SetLevel(int level) { level_ = level; }

  // "--------------------- name() tick = ... ---------------------"
  void Header(const char* function);
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // "<tag>[len] = <HEX>". Masked, only the first `keep` bytes and the last
  // `keepTail` bytes are written: the rest stands as "<masked>".
  void Bytes(const char* tag, const uint8_t* data, size_t len, bool masked, size_t keep, size_t keepTail);

  // The file the calling thread writes.
  static std::string FileName();

 private:
  void Write(const std::string& line);

  bool on_ = false;
  int level_ = 0;
};

}  // namespace decard
