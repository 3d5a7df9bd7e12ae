/*
 * Plays smart cards towards pcscd over vpcd's TCP protocol, where a message in either direction is
 * a two-byte big-endian length and then that many bytes. Insert connects and starts a thread in
 * Serve, which reads messages, passes them to the engine under engineMutex_ and writes the
 * answers. Stop shuts the socket down to wake that thread, joins it and only then closes the
 * descriptor; stateMutex_ guards fd_ and open_. The entry helpers supply ports and reader names,
 * and WaitForCard asks pcscd what it sees.
 */
#include "testbed/vpcd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <winscard.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testbed::vpcd {
namespace {

// vpcd's control messages: one-byte payloads.
constexpr uint8_t kPowerOff = 0;
constexpr uint8_t kPowerOn = 1;
constexpr uint8_t kReset = 2;
constexpr uint8_t kAtrRequest = 4;

// TCP may deliver a message in pieces, so this loops until n bytes are in. False means the
// connection ended or failed, possibly after part of the data was stored.
bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  // Delayed ACKs would hold vpcd's next write back by about 40 ms.
  int one = 1;
  // Linux does not keep this option set for good, so it is renewed after each complete read.
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  return true;
}

bool WriteFrame(int fd, const Bytes& payload) {
  // The length field has 16 bits.
  if (payload.size() > 0xFFFF) return false;
  Bytes frame;
  frame.reserve(payload.size() + 2);
  frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
  frame.push_back(static_cast<uint8_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  const uint8_t* p = frame.data();
  size_t n = frame.size();
  while (n > 0) {
    // Length and payload share one buffer so that they can leave together. MSG_NOSIGNAL turns a
    // closed peer into an error return; otherwise SIGPIPE would end the test process.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  // Sends small answers at once instead of holding them until earlier data is acknowledged.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

std::string Entry::ReaderName(int slot) const {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, " %02X", slot & 0xFF);
  return base + suffix;
}

std::vector<Entry> ParseEntries(const std::string& text) {
  std::vector<Entry> out;
  size_t pos = 0;
  // With a trailing ';' the last pass sees an empty item, which has no '=' and is dropped.
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    // The last '=' splits the item, so a base may itself contain one.
    size_t eq = item.rfind('=');
    if (eq != std::string::npos && eq > 0) {
      char* stop = nullptr;
      unsigned long port = std::strtoul(item.c_str() + eq + 1, &stop, 10);
      // At least one digit and nothing after the number. 65535 is excluded because the second slot
      // uses port + 1.
      if (stop != item.c_str() + eq + 1 && *stop == '\0' && port > 0 && port < 0xFFFF)
        out.push_back(Entry{item.substr(0, eq), static_cast<uint16_t>(port)});
    }
    pos = end + 1;
  }
  return out;
}

std::string FormatEntries(const std::vector<Entry>& entries) {
  std::string text;
  for (const auto& e : entries) {
    if (!text.empty()) text += ';';
    text += e.base + "=" + std::to_string(e.port);
  }
  return text;
}

std::vector<Entry> EntriesFromEnvironment() {
  const char* text = std::getenv(kEntriesVariable);
  return text != nullptr ? ParseEntries(text) : std::vector<Entry>{};
}

VirtualCard::VirtualCard(CardEngine& engine, uint16_t port) : engine_(engine), port_(port) {}

VirtualCard::~VirtualCard() { Stop(); }

bool VirtualCard::Insert(std::chrono::milliseconds timeout) {
  // Ends an earlier connection first; assigning to a std::thread that is still joinable would
  // terminate the process.
  Stop();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = -1;
  // vpcd listens from the moment pcscd loads it; retry only to cover a
  // driver that is still starting.
  while ((fd = ConnectLoopback(port_)) < 0) {
    // Checked after a failed attempt, so even a zero timeout tries once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  // Both fields are set before the thread starts, so a Serve that ends at once has its open_ =
  // false kept.
  fd_ = fd;
  open_ = true;
  thread_ = std::thread(&VirtualCard::Serve, this, fd);
  return true;
}

void VirtualCard::Remove() { Stop(); }

bool VirtualCard::Inserted() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return open_;
}

void VirtualCard::Stop() {
  int fd;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    fd = fd_;
    // Shutdown wakes a blocked recv but keeps the descriptor number reserved, so the card thread
    // cannot touch an unrelated file that reuses it.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  // Joined without stateMutex_, because Serve takes that mutex on its way out and would deadlock.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  open_ = false;
}

void VirtualCard::Serve(int fd) {
  Bytes payload;
  for (;;) {
    uint8_t header[2];
    if (!ReadAll(fd, header, sizeof header)) break;
    // Header 01 04 means 260 bytes.
    payload.resize(static_cast<size_t>(header[0]) << 8 | header[1]);
    if (!payload.empty() && !ReadAll(fd, payload.data(), payload.size())) break;
    if (payload.empty()) continue;
    bool ok = true;
    {
      // Held until the answer is written, so WithEngine never runs in the middle of an exchange.
      std::lock_guard<std::mutex> lock(engineMutex_);
      // A command APDU has at least 4 bytes, so length alone tells control messages from commands.
      if (payload.size() == 1) {
        switch (payload[0]) {
          case kPowerOff:
            engine_.PowerOff();
            break;
          case kPowerOn:
            engine_.PowerOn();
            break;
          case kReset:
            engine_.Reset();
            break;
          case kAtrRequest:
            ok = WriteFrame(fd, engine_.Atr());
            break;
          default:
            break;  // unknown control messages carry no answer
        }
      } else {
        Bytes answer = engine_.Transmit(payload);
        // An empty answer is the engine pulling the card mid-command.
        ok = !answer.empty() && WriteFrame(fd, answer);
      }
    }
    if (!ok) break;
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  // Lets vpcd see the removal now; the descriptor itself stays open until Stop closes it.
  shutdown(fd, SHUT_RDWR);
  open_ = false;
}

bool WaitForCard(const std::string& reader, bool present, std::chrono::milliseconds timeout) {
  SCARDCONTEXT ctx = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  // Makes the first call report the current state at once instead of waiting for a change.
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  bool reached = false;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    LONG r = SCardGetStatusChange(ctx, left.count() > 0 ? static_cast<DWORD>(left.count()) : 0, &state, 1);
    if (r != SCARD_S_SUCCESS) break;
    const bool has = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    // A reader pcscd does not know has no card either, so it must not pass for an empty one.
    if (has == present && (state.dwEventState & SCARD_STATE_UNKNOWN) == 0) {
      reached = true;
      break;
    }
    if (left.count() <= 0) break;
    // Handing the seen state back makes the next call sleep until something differs from it.
    state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
  }
  SCardReleaseContext(ctx);
  return reached;
}

bool StartDecardStation(const Entry& entry, VirtualCard& psam, VirtualCard& chip) {
  // For base "dcr 00" the value is "dcr 00 00|dcr 00 01".
  setenv("DCREADER_PAIRS", (entry.ReaderName(0) + "|" + entry.ReaderName(1)).c_str(), 1);
  // Stops at the first failure and leaves cards already inserted in place.
  return psam.Insert() && chip.Insert() && WaitForCard(entry.ReaderName(0), true) &&
         WaitForCard(entry.ReaderName(1), true);
}

}  // namespace testbed::vpcd
