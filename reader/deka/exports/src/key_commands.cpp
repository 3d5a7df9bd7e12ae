/*
 * Builds a key-writing command in one of two forms, sends it to the card that the KeyTarget names
 * and maps a status other than 9000 under that target's label.
 */
#include "key_commands.h"

namespace deka::api {

rc::Code PlainKeyCommand(Session& s, const KeyTarget& t, uint8_t p1, uint8_t p2,
                         std::span<const uint8_t> block) {
  CommandBuffer cmd;
  cmd.Set({0x80, 0xD4, p1, p2, static_cast<uint8_t>(block.size())}, block);
  uint16_t sw = s.card().Send(t.protocol, cmd);
  return sw == kSwOk ? rc::kOk : s.Map(t.label, sw);
}

rc::Code PreparedKeyCommand(Session& s, const KeyTarget& t, uint8_t p1, uint8_t p2,
                            std::span<const uint8_t> prepared, MacFn mac) {
  CommandBuffer cmd;
  // Lc counts the four MAC bytes before they exist, because the MAC function runs over this header
  // too.
  cmd.Set({0x84, 0xD4, p1, p2, static_cast<uint8_t>(prepared.size() + kMacLength)}, prepared);
  auto challenge = Challenge(s, t.protocol);
  if (!challenge) return s.Fail(code::kGetRandomFailed, t.challengeFailed);
  if (int32_t r = AppendMac(mac, *challenge, cmd); r != 0) return static_cast<rc::Code>(r);
  uint16_t sw = s.card().Send(t.protocol, cmd);
  return sw == kSwOk ? rc::kOk : s.Map(t.label, sw);
}

}  // namespace deka::api
