// cardaccess/common: the BER-TLV codec and the APDU transmission over the
// PC/SC seam. The first byte splits the input: the first part is parsed as a
// TLV list, whose items must encode back to the bytes they came from; the
// rest plays a card behind the test bed's PC/SC service (protocol, answers,
// the lengths the service reports) while commands built from it are sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cardaccess/apdu.h"
#include "cardaccess/reader.h"
#include "cardaccess/tlv.h"
#include "cardaccess/transmit.h"
#include "fake_pcsc.h"
#include "fuzz_support.h"

namespace {

using fuzzing::Require;

using fuzzing::FuzzInput;
namespace pcsc = cardaccess::pcsc;

constexpr int kMaxCommands = 16;
constexpr const char* kReader = "Fuzz Reader 00 00";

std::vector<uint8_t> Encode(const cardaccess::TlvItem& item) {
  uint32_t size = 0;
  Require(cardaccess::EncodeTlvItem(&item, nullptr, &size) == rc::kOk);
  std::vector<uint8_t> out(size);
  Require(cardaccess::EncodeTlvItem(&item, out.data(), &size) == rc::kOk && size == out.size());
  return out;
}

void Tlv(const std::vector<uint8_t>& bytes) {
  cardaccess::TlvList list;
  const rc::Code r = cardaccess::ParseTlvList(list, bytes.data(), static_cast<uint32_t>(bytes.size()));
  // The items kept, a failure or not, are the bytes they came from.
  std::vector<uint8_t> again;
  for (const cardaccess::TlvItem& item : list.items) {
    const std::vector<uint8_t> one = Encode(item);
    again.insert(again.end(), one.begin(), one.end());
    // The shortest form of the same value parses to the same item.
    cardaccess::TlvItem made;
    Require(cardaccess::TlvItem::Make(item.tag, item.value, &made) == rc::kOk);
    const std::vector<uint8_t> shortest = Encode(made);
    cardaccess::TlvList back;
    Require(cardaccess::ParseTlvList(back, shortest.data(), static_cast<uint32_t>(shortest.size())) ==
            rc::kOk);
    Require(back.Count() == 1 && back.items[0].tag == item.tag && back.items[0].value == item.value);
  }
  Require(again.size() <= bytes.size() && std::equal(again.begin(), again.end(), bytes.begin()));
  Require(again.size() == static_cast<size_t>(list.encoding.GetLength()) &&
          std::equal(again.begin(), again.end(), list.encoding.GetData()));
  if (r == rc::kOk) Require(again == bytes);
}

class InputPcsc final : public cardaccess::testing::FakePcsc {
 public:
  explicit InputPcsc(FuzzInput& in) : in_(in) {}

  pcsc::Result Connect(pcsc::Context context, const std::string& reader, uint32_t shareMode,
                       uint32_t protocols, pcsc::Card* card, uint32_t* activeProtocol) override {
    pcsc::Result r = FakePcsc::Connect(context, reader, shareMode, protocols, card, activeProtocol);
    if (r == pcsc::kSuccess) *activeProtocol = in_.Bit() ? pcsc::kProtocolT1 : pcsc::kProtocolT0;
    return r;
  }
  pcsc::Result Transmit(pcsc::Card, uint32_t, std::span<const uint8_t>, uint8_t* response,
                        size_t* responseLength) override {
    const uint8_t kind = in_.Byte();
    if (kind == 0xFF) return pcsc::kInsufficientBuffer;
    const std::vector<uint8_t> answer = in_.LongChunk(*responseLength);
    std::copy(answer.begin(), answer.end(), response);
    // Now and then a service that reports more than it wrote.
    *responseLength = answer.size() + (kind == 0xFE ? 0x10000 : 0);
    return pcsc::kSuccess;
  }

 private:
  FuzzInput& in_;
};

void Transmit(FuzzInput& in) {
  InputPcsc pcsc(in);
  pcsc.AddReader(kReader, std::vector<uint8_t>{0x3B, 0x00});
  cardaccess::CReaderPCSC reader(pcsc);
  if (reader.Connect(kReader, 0) != rc::kOk) return;
  for (int i = 0; i < kMaxCommands && !in.AtEnd(); ++i) {
    cardaccess::ApduFormat format;
    format.responseCapacity = in.U16() % 0x1100;
    format.headerOffset = in.Byte() % 4;
    format.lengthWidth = 1 + in.Byte() % 3;
    format.reader = &reader;
    cardaccess::ApduCommand c;
    c.format = &format;
    c.cla = in.Byte();
    c.ins = in.Byte();
    c.p1 = in.Byte();
    c.p2 = in.Byte();
    const std::vector<uint8_t> data = in.Chunk();
    if (!data.empty()) c.SetData(data.data(), static_cast<uint32_t>(data.size()));
    c.lc = in.Bit() ? static_cast<int32_t>(data.size()) : -1;
    c.le = in.Bit() ? in.Byte() : -1;
    if (cardaccess::TransmitCommand(c) == rc::kOk)
      Require(c.responseLength <= static_cast<uint32_t>(c.response.GetLength()));
    uint32_t sw = in.U16();
    std::vector<uint8_t> response(1 + in.Byte());
    uint32_t length = static_cast<uint32_t>(response.size());
    if (cardaccess::GetResponse(reader, &sw, response.data(), &length) == rc::kOk)
      Require(length <= response.size());
  }
  (void)reader.Disconnect(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const size_t tlvPart = std::min(in.Byte() * size / 256, in.remaining());
  Tlv(in.Bytes(tlvPart));
  Transmit(in);
  return 0;
}
