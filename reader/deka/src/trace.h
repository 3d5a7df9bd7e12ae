// The driver's own trace file ("log.txt"), off until LogSwitch turns it on.
// Line form: "[reader ]M-D h:m:s:ms name text", numbers without leading zeros.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace deka {

struct TraceTime {
  int month, day, hour, minute, second, millisecond;
};

namespace level {
inline constexpr int kCall = 1;
inline constexpr int kNoMutex = 3;
inline constexpr int kFailure = 4;
}  // namespace level

class Trace {
 public:
  using Clock = std::function<TraceTime()>;

  static Trace& Get();

  // LogSwitch: 1 opens "log.txt" in the current folder (when not open) and
  // sets level 1; any other value closes it and sets level 2.
  void Switch(int on);
  // Switch(1) with another file; tests use it to keep the trace out of the
  // working folder.
  void SwitchTo(const std::string& path);
  void SetClock(Clock clock);  // empty: local time

  bool Enabled(int lineLevel) const;
  void Line(int lineLevel, std::string_view name, std::string_view text);
  // A line that names a reader starts with its number.
  void Line(int lineLevel, std::optional<uint32_t> reader, std::string_view name, std::string_view text);
  // `prefix` followed by the bytes as upper-case hex ("is unknow" when empty).
  void Hex(int lineLevel, std::optional<uint32_t> reader, std::string_view name, std::string_view prefix,
           std::span<const uint8_t> bytes);

 private:
  Trace() = default;
  void Write(int lineLevel, std::optional<uint32_t> reader, std::string_view name, std::string_view text);
  struct State;
  State& state() const;
};

// Upper-case hex without separators; "is unknow" for no bytes.
std::string TraceHex(std::span<const uint8_t> bytes);

}  // namespace deka
