// The Deka driver's HID framing and card layer over the simulated HID bus.
// First the frame functions read input reports taken from the fuzz input;
// then the reader manager connects a reader whose PSAM and seal chip answer
// from the fuzz input, and the card layer sends APDUs through it. The card
// layer may refuse an answer with its exception; nothing else may go wrong.
#include <hidapi/hidapi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "card.h"
#include "fuzz_support.h"
#include "hid_frame.h"
#include "hid_smart_card.h"
#include "smartcard_exception.h"
#include "testbed/fakehid.h"

namespace {

using fuzzing::Require;

using fuzzing::FuzzInput;
using testbed::Bytes;
using testbed::fakehid::ReadFault;
using testbed::fakehid::SimHidBus;
using testbed::fakehid::SimHidReader;

constexpr const char* kPath = "fuzz:hid:1";
constexpr int kMaxSteps = 24;

// A card whose every answer is the next chunk of the input (an empty one
// drops the connection).
class InputCard final : public testbed::CardEngine {
 public:
  explicit InputCard(FuzzInput& in) : in_(in) {}
  Bytes Atr() const override { return {0x3B, 0x00}; }
  void PowerOn() override {}
  void PowerOff() override {}
  Bytes Transmit(const Bytes&) override { return in_.Chunk(); }

 private:
  FuzzInput& in_;
};

// Raw input reports, a short read now and then, for the next request.
void QueueAnswer(FuzzInput& in, SimHidReader& reader) {
  std::vector<Bytes> reports(1 + in.Byte() % 2);
  for (Bytes& r : reports) r = in.Chunk();
  reader.QueueRawAnswer(std::move(reports));
  const uint8_t fault = in.Byte();
  if (fault % 8 == 0) reader.FailRead(ReadFault::kShort, 1, fault / 8);
}

void Frames(FuzzInput& in, SimHidReader& reader) {
  hid_device* dev = hid_open_path(kPath);
  Require(dev != nullptr);
  for (int step = 0; step < kMaxSteps && !in.AtEnd(); ++step) {
    QueueAnswer(in, reader);
    switch (in.Byte() % 3) {
      case 0:
        Require(deka::CheckCardConnect(dev) <= 1);
        break;
      case 1: {
        std::vector<uint8_t> out(in.Byte() + 1);
        Require(deka::CardConnect(dev, in.Byte() % 2, out) <= static_cast<int>(out.size()));
        break;
      }
      default: {
        const Bytes command = in.LongChunk(deka::kFirstReportChunk + deka::kHidWriteSize);
        std::vector<uint8_t> response(in.U16() % 600);
        const uint8_t target = in.Bit() ? deka::kCmdChipApdu : deka::kCmdPsamApdu;
        Require(deka::CardtransmitTPDU(dev, target, command, response) <= static_cast<int>(response.size()));
        break;
      }
    }
  }
  hid_close(dev);
}

void CardLayer(FuzzInput& in) {
  deka::HIDSmartCard manager;
  if (manager.EnumerateReaders(nullptr) != 1) return;
  try {
    manager.connectReader(1, in.Bit());
  } catch (const deka::SmartCardException&) {
    return;
  }
  std::shared_ptr<deka::PELLCard> card = manager.GetReaderCard(1);
  if (!card) return;
  for (int step = 0; step < kMaxSteps && !in.AtEnd(); ++step) {
    const int target = in.Bit() ? deka::kProtocolUser : deka::kProtocolPsam;
    const Bytes apdu = in.Chunk();
    try {
      (void)card->Send(target, apdu);
      Require(card->Apdu().ResponseLength() <= deka::kApduMaxResponse);
    } catch (const deka::SmartCardException&) {
    }
  }
  try {
    manager.disconnectReader(1);
  } catch (const deka::SmartCardException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  SimHidBus& bus = SimHidBus::Get();
  // The first byte tells how much of the rest the frame part takes.
  const size_t framePart = std::min(in.Byte() * size / 256, in.remaining());
  const Bytes frameBytes = in.Bytes(framePart);
  FuzzInput frames(frameBytes.data(), frameBytes.size());
  // A fresh reader for each part, so that no queued answer is left over.
  for (int part = 0; part < 2; ++part) {
    bus.Clear();
    std::shared_ptr<SimHidReader> reader = bus.Attach(kPath);
    FuzzInput& source = part == 0 ? frames : in;
    reader->InsertPsam(std::make_shared<InputCard>(source));
    reader->PlaceChip(std::make_shared<InputCard>(source));
    if (part == 0)
      Frames(frames, *reader);
    else
      CardLayer(in);
    Require(bus.OpenHandles() == 0);
  }
  bus.Clear();
  return 0;
}
