// A reader driver with canned answers. Built several times with different
// FAKE_* definitions:
//   FAKE_IDENT      identification text; "" for a driver that reaches no reader
//   FAKE_ROLE       role byte of its one reader
//   FAKE_MARK       result base of the functions without an answer of their own
//   FAKE_LACKS_CARDCIPHER  leaves CardCipher out
#include "fake_driver.h"

#include <cstring>
#include <string_view>
#include <type_traits>

#include "pell/pell_api.h"

namespace {

// Each built fake has its own copy. It stays at one address, so a pointer fetched once shows later
// calls too.
FakeCall g_last{};

#define FAKE_NAME_TEXT(name) #name,
// Built from the driver function list, so a name's position here is its table index.
constexpr const char* kNames[] = {PELL_DRIVER_FUNCTIONS(FAKE_NAME_TEXT)};
#undef FAKE_NAME_TEXT

// Compares the text, not the pointers. A name outside the list gives 0xFF, which stands out in the
// low byte of a result.
constexpr uint32_t IndexOf(const char* name) {
  for (uint32_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    if (std::string_view(kNames[i]) == name) return i;
  }
  return 0xFF;
}

// Turns one argument into a word for the record. Function pointers such as MacFn count as pointers
// here as well.
template <class T>
uintptr_t AsWord(T value) {
  // The branch must be chosen at compile time: static_cast does not accept a pointer, and
  // reinterpret_cast does not accept a narrower integer, so an ordinary if would not compile.
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else {
    return static_cast<uintptr_t>(value);
  }
}

// Stores the arguments from left to right, the order in which the comma fold evaluates them.
// FakeCall::args has nine places, which CardFileReadEx fills completely; a function with more
// parameters needs a larger array.
template <class... A>
uint32_t Record(const char* name, A... args) {
  // Cleared first, so that a call with few arguments does not show leftovers of a longer one.
  g_last = FakeCall{};
  g_last.name = name;
  g_last.argc = sizeof...(args);
  int i = 0;
  ((g_last.args[i++] = AsWord(args)), ...);
  // The mark needs a zero low byte for the index to stay readable: 0xDC000000 with index 13 gives
  // 0xDC00000D.
  return FAKE_MARK | IndexOf(name);
}

// Shared by all builds of the fake, so the id alone does not tell which driver listed the reader.
constexpr uint8_t kReaderId[PELL_SAMID_LEN] = {0, 0, 0, 0, 0, 0, 0, 0x0C};

}  // namespace

// Defines an export that only records its arguments and returns mark and index. Both lists come in
// parentheses so that their commas do not split the macro arguments: params is pasted as the
// declaration, while args loses its parentheses through FAKE_UNPACK.
#define FAKE(name, params, args) \
  extern "C" uint32_t name params { return Record(#name, FAKE_UNPACK args); }
#define FAKE_UNPACK(...) __VA_ARGS__

extern "C" const FakeCall* FakeDriverLastCall() { return &g_last; }
extern "C" uint32_t FakeDriverMark() { return FAKE_MARK; }

// Writes the text without a terminator, so the caller's buffer must be zeroed and large enough. An
// empty FAKE_IDENT gives length 0 and PELL_E_NO_READER. The result of Record is dropped, because a
// selection needs a real answer here.
extern "C" uint32_t GetDevIsuueInfo(uint8_t* text, int32_t* textLen, int32_t reserved) {
  Record("GetDevIsuueInfo", text, textLen, reserved);
  const size_t n = std::strlen(FAKE_IDENT);
  std::memcpy(text, FAKE_IDENT, n);
  *textLen = static_cast<int32_t>(n);
  return n != 0 ? PELL_OK : PELL_E_NO_READER;
}

// Lists one reader whatever the identification says; it is the selection that does not count a
// driver without the right text.
extern "C" uint32_t GetReaderList(uint8_t* samIDList, int32_t* piCount) {
  Record("GetReaderList", samIDList, piCount);
  std::memcpy(samIDList, kReaderId, sizeof kReaderId);
  *piCount = 1;
  return PELL_OK;
}

extern "C" uint32_t ConnectDev(const uint8_t* samID, uint32_t* cardHandle) {
  Record("ConnectDev", samID, cardHandle);
  // The upper half of the mark serves as the handle, so a test can tell which fake connected:
  // 0xDC000000 becomes 0xDC00.
  if (cardHandle != nullptr) *cardHandle = FAKE_MARK >> 16;
  return PELL_OK;
}

extern "C" uint32_t PsamFileRead(const uint8_t* samID, int32_t mode, uint16_t fileId, uint16_t offset,
                                 uint8_t len, MacFn mMacMethod, uint8_t* pucContent, uint16_t* pusOutLen) {
  Record("PsamFileRead", samID, mode, fileId, offset, len, mMacMethod, pucContent, pusOutLen);
  // The filler goes in first and the role byte over it, so the role is found only at index 0. The
  // full length is reported, since a shorter answer would give the reader no role. The length must
  // be at least 1.
  std::memset(pucContent, 0x33, len);
  pucContent[0] = FAKE_ROLE;
  *pusOutLen = len;
  return PELL_OK;
}

// Answers PELL_OK instead of the mark, so that a forwarded LogSwitch reads as a success.
extern "C" uint32_t LogSwitch(int32_t on) {
  Record("LogSwitch", on);
  return PELL_OK;
}

// Each args list must repeat its parameters in the declared order, because the forwarding checks
// compare the record position by position.
FAKE(GetSamIDBySNum, (const char* devPath, uint8_t* samID), (devPath, samID))
FAKE(DisconnectDev, (const uint8_t* samID), (samID))
FAKE(PsamGetSerial, (const uint8_t* samID, uint8_t* serial32), (samID, serial32))
FAKE(PsamReadSerialFile, (const uint8_t* samID, uint8_t* serial8), (samID, serial8))
FAKE(PsamReset, (const uint8_t* samID), (samID))
FAKE(PsamInternalAuth,
     (const uint8_t* samID, uint8_t keyIndex, const uint8_t* authdata16, uint8_t* authResult16),
     (samID, keyIndex, authdata16, authResult16))
FAKE(PsamExternalAuth, (const uint8_t* samID, uint8_t keyIndex, const uint8_t* authdata, uint8_t authdatalen),
     (samID, keyIndex, authdata, authdatalen))
FAKE(PsamFileWrite,
     (const uint8_t* samID, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len, MacFn mMacMethod,
      const uint8_t* data),
     (samID, mode, fileId, offset, len, mMacMethod, data))
FAKE(PsamKeyInstall, (const uint8_t* samID, int32_t mode, const PsamKeyInstallRecord* pstParam),
     (samID, mode, pstParam))
FAKE(PsamKeyModify, (const uint8_t* samID, int32_t mode, const PsamKeyModifyRecord* pstParam),
     (samID, mode, pstParam))
FAKE(PsamCipher, (const uint8_t* samID, PsamCipherRequest* pstParam), (samID, pstParam))
FAKE(PsamGenerateToken1, (const uint8_t* samID, uint8_t keyUsage, uint8_t keyId, uint8_t* token1),
     (samID, keyUsage, keyId, token1))
FAKE(PsamGenerateSK,
     (const uint8_t* samID, const uint8_t* token2, uint8_t keyUsage, uint8_t keyId, uint32_t* SKIndex),
     (samID, token2, keyUsage, keyId, SKIndex))
FAKE(PsamGetSKIndex, (const uint8_t* samID, uint8_t keyUsage, uint8_t keyId, uint32_t* SKIndex),
     (samID, keyUsage, keyId, SKIndex))
FAKE(PsamGetRandom, (const uint8_t* samID, uint8_t length, uint8_t* random), (samID, length, random))
FAKE(PsamCreateFile, (const uint8_t* samID, uint8_t p2, uint8_t length, const uint8_t* pFileData),
     (samID, p2, length, pFileData))
FAKE(PsamSerialWritable, (const uint8_t* samID), (samID))
FAKE(PsamEndPerso, (const uint8_t* samID), (samID))
FAKE(CardReset, (uint32_t cardHandle), (cardHandle))
FAKE(CardGetSerial, (uint32_t cardHandle, uint8_t* serial8), (cardHandle, serial8))
FAKE(CardReadSerialFile, (uint32_t cardHandle, uint8_t* serial8), (cardHandle, serial8))
FAKE(CardReadAuth, (uint32_t cardHandle, uint8_t cardKey, uint8_t keyUsage, uint8_t keyId),
     (cardHandle, cardKey, keyUsage, keyId))
FAKE(CardWriteAuth, (uint32_t cardHandle, uint8_t cardKey, uint8_t keyUsage, uint8_t keyId),
     (cardHandle, cardKey, keyUsage, keyId))
FAKE(CardFileRead,
     (uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len, MacFn mMacMethod,
      uint8_t* pucContent, uint16_t* pusOutLen),
     (cardHandle, mode, fileId, offset, len, mMacMethod, pucContent, pusOutLen))
FAKE(CardFileReadEx,
     (uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len, MacFn mMacMethod,
      uint8_t* pucContent, uint16_t* pusOutLen, ProgressFn progress),
     (cardHandle, mode, fileId, offset, len, mMacMethod, pucContent, pusOutLen, progress))
FAKE(CardFileWrite,
     (uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len, MacFn mMacMethod,
      const uint8_t* data),
     (cardHandle, mode, fileId, offset, len, mMacMethod, data))
FAKE(CardFileWriteEx,
     (uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len, MacFn mMacMethod,
      const uint8_t* data, ProgressFn progress),
     (cardHandle, mode, fileId, offset, len, mMacMethod, data, progress))
FAKE(CardKeyModify, (uint32_t cardHandle, int32_t mode, const CardKeyModifyRecord* record),
     (cardHandle, mode, record))
FAKE(CardKeyInstall, (uint32_t cardHandle, int32_t mode, const CardKeyInstallRecord* record),
     (cardHandle, mode, record))
FAKE(CardGetRandom, (uint32_t cardHandle, uint8_t length, uint8_t* random), (cardHandle, length, random))
FAKE(CardPrivate, (uint32_t cardHandle, int32_t cmdType), (cardHandle, cmdType))
#ifndef FAKE_LACKS_CARDCIPHER
FAKE(CardCipher, (uint32_t cardHandle, CardCipherRequest* request), (cardHandle, request))
#endif
