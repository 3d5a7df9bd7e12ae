// hidapi's C functions over the simulated bus. Reads never wait: an empty
// input queue is reported as a time-out at once.
#include <hidapi/hidapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "testbed/fakehid.h"

using testbed::Bytes;
using testbed::fakehid::HidCall;
using testbed::fakehid::SimHidBus;
using testbed::fakehid::SimHidReader;

// State of one open handle. The shared pointer keeps the reader object alive after it is detached,
// so calls on the handle can still reach it. The input queue belongs to the handle, so unread
// answers vanish when the handle is closed and a second handle on the same reader does not see
// them.
struct hid_device_ {
  std::shared_ptr<SimHidReader> reader;
  std::deque<Bytes> input;
};

namespace {

SimHidBus& Bus() { return SimHidBus::Get(); }

}  // namespace

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void) { return 0; }

int HID_API_EXPORT HID_API_CALL hid_exit(void) { return 0; }

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id,
                                                                  unsigned short product_id) {
  hid_device_info* head = nullptr;
  // tail points at the link to fill next, so entries keep the bus order and the first needs no
  // special case.
  hid_device_info** tail = &head;
  for (const auto& a : Bus().Readers()) {
    // An id of zero matches any vendor or product.
    if ((vendor_id != 0 && a.vendorId != vendor_id) || (product_id != 0 && a.productId != product_id))
      continue;
    auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    if (info == nullptr) break;
    // The path is copied with strdup because hid_free_enumeration releases it with free.
    info->path = strdup(a.reader->path().c_str());
    info->vendor_id = a.vendorId;
    info->product_id = a.productId;
    *tail = info;
    tail = &info->next;
  }
  return head;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) {
  while (devs != nullptr) {
    // The link must be read before its node is freed.
    hid_device_info* next = devs->next;
    std::free(devs->path);
    std::free(devs);
    devs = next;
  }
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
  std::string p = path != nullptr ? path : "";
  auto reader = Bus().Find(p);
  const bool ok = reader != nullptr && !reader->OpenFails();
  // Refused opens are recorded too, with result -1, but do not count as open handles.
  Bus().Record({HidCall::kOpen, p, {}, 0, 0, ok ? 0 : -1});
  if (!ok) return nullptr;
  Bus().HandleOpened(1);
  return new hid_device_{std::move(reader), {}};
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  if (dev == nullptr || data == nullptr) return -1;
  Bytes written(data, data + length);
  int result = -1;
  // The attachment test comes first, so a write to a detached reader does not advance the reader's
  // write count. Write puts its answers straight into this handle's queue.
  if (Bus().IsAttached(dev->reader.get()) && dev->reader->Write(data, length, dev->input))
    result = static_cast<int>(length);
  Bus().Record({HidCall::kWrite, dev->reader->path(), std::move(written), length, 0, result});
  return result;
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data, size_t length,
                                                 int milliseconds) {
  if (dev == nullptr || data == nullptr) return -1;
  int result = 0;
  Bytes got;
  size_t shortLength = 0;
  // Asked before the attachment test, so a read on a detached reader still counts towards the nth
  // read of a planned fault.
  int fault = dev->reader->ReadFaultDue(&shortLength);
  if (!Bus().IsAttached(dev->reader.get()) || fault == -1) {
    result = -1;
    // A failed or timed-out read also uses up the report at the front; the next read gets the one
    // after it.
    if (!dev->input.empty()) dev->input.pop_front();
  } else if (fault == 0) {
    if (!dev->input.empty()) dev->input.pop_front();
  } else if (!dev->input.empty()) {
    Bytes report = std::move(dev->input.front());
    dev->input.pop_front();
    // A report is taken off the queue whole: 255 bytes read into a 64-byte buffer give 64, and the
    // rest is lost.
    size_t n = std::min(report.size(), length);
    if (fault == 1) n = std::min(n, shortLength);
    std::copy_n(report.begin(), n, data);
    got.assign(report.begin(), report.begin() + static_cast<ptrdiff_t>(n));
    result = static_cast<int>(n);
  }
  Bus().Record({HidCall::kRead, dev->reader->path(), std::move(got), length, milliseconds, result});
  return result;
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
  if (dev == nullptr) return;
  // Recorded before the delete, because the path is reached through the handle.
  Bus().Record({HidCall::kClose, dev->reader->path(), {}, 0, 0, 0});
  Bus().HandleOpened(-1);
  delete dev;
}

}  // extern "C"
