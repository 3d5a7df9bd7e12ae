// The driver's reader-interface functions, apart from their exported names:
// the dispatcher exports the same names, so nothing inside the driver calls
// an exported symbol. Signatures are those of pell/pell_api.h.
#pragma once

#include <cstdint>

#include "pell/pell_api.h"

namespace deka::api {

// Declares the calls through which readers, PSAM and seal chip are reached; they return a result
// code and pass data back through pointers. PSAM calls name their reader by the 8-byte samID, chip
// calls by the handle that ConnectDev writes. A caller therefore lists the readers, connects, and
// then uses the two groups.
uint32_t GetReaderList(uint8_t* samIDList, int32_t* piCount);
uint32_t GetSamIDBySNum(const char* devPath, uint8_t* samID);
uint32_t ConnectDev(const uint8_t* samID, uint32_t* cardHandle);
uint32_t DisconnectDev(const uint8_t* samID);
uint32_t LogSwitch(int32_t on);
uint32_t GetDevIsuueInfo(uint8_t* text, int32_t* textLen, int32_t reserved);

uint32_t PsamGetSerial(const uint8_t* samID, uint8_t* serial32);
uint32_t PsamReadSerialFile(const uint8_t* samID, uint8_t* serial8);
uint32_t PsamReset(const uint8_t* samID);
uint32_t PsamInternalAuth(const uint8_t* samID, uint8_t keyIndex, const uint8_t* authdata16,
                          uint8_t* authResult16);
uint32_t PsamExternalAuth(const uint8_t* samID, uint8_t keyIndex, const uint8_t* authdata,
                          uint8_t authdatalen);
// len has 8 bits here, so one call asks for at most 255 bytes, while the chip reads and
// PsamFileWrite take 16 bits.
uint32_t PsamFileRead(const uint8_t* samID, int32_t mode, uint16_t fileId, uint16_t offset, uint8_t len,
                      MacFn mMacMethod, uint8_t* pucContent, uint16_t* pusOutLen);
uint32_t PsamFileWrite(const uint8_t* samID, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len,
                       MacFn mMacMethod, const uint8_t* data);
uint32_t PsamKeyInstall(const uint8_t* samID, int32_t mode, const PsamKeyInstallRecord* pstParam);
uint32_t PsamKeyModify(const uint8_t* samID, int32_t mode, const PsamKeyModifyRecord* pstParam);
uint32_t PsamCipher(const uint8_t* samID, PsamCipherRequest* pstParam);
// First step of a session key: token1 goes to the other side, whose token2 is passed to
// PsamGenerateSK with the same keyUsage and keyId.
uint32_t PsamGenerateToken1(const uint8_t* samID, uint8_t keyUsage, uint8_t keyId, uint8_t* token1);
uint32_t PsamGenerateSK(const uint8_t* samID, const uint8_t* token2, uint8_t keyUsage, uint8_t keyId,
                        uint32_t* SKIndex);
uint32_t PsamGetSKIndex(const uint8_t* samID, uint8_t keyUsage, uint8_t keyId, uint32_t* SKIndex);
uint32_t PsamGetRandom(const uint8_t* samID, uint8_t length, uint8_t* random);
uint32_t PsamCreateFile(const uint8_t* samID, uint8_t p2, uint8_t length, const uint8_t* pFileData);
uint32_t PsamSerialWritable(const uint8_t* samID);
uint32_t PsamEndPerso(const uint8_t* samID);

uint32_t CardReset(uint32_t cardHandle);
// Asks the chip itself, while CardReadSerialFile returns the serial cached for the reader.
uint32_t CardGetSerial(uint32_t cardHandle, uint8_t* serial8);
uint32_t CardReadSerialFile(uint32_t cardHandle, uint8_t* serial8);
// keyUsage and keyId choose the PSAM key, cardKey the chip's; 0 there means key 1.
uint32_t CardReadAuth(uint32_t cardHandle, uint8_t cardKey, uint8_t keyUsage, uint8_t keyId);
uint32_t CardWriteAuth(uint32_t cardHandle, uint8_t cardKey, uint8_t keyUsage, uint8_t keyId);
// pucContent needs room for len bytes. Success may still bring fewer in plain mode, so use
// *pusOutLen for the real size.
uint32_t CardFileRead(uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len,
                      MacFn mMacMethod, uint8_t* pucContent, uint16_t* pusOutLen);
// progress may be null. It is called after each chunk with the bytes done and the percentage.
uint32_t CardFileReadEx(uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len,
                        MacFn mMacMethod, uint8_t* pucContent, uint16_t* pusOutLen, ProgressFn progress);
uint32_t CardFileWrite(uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len,
                       MacFn mMacMethod, const uint8_t* data);
// After an error part of the range may already be written, beginning at its end.
uint32_t CardFileWriteEx(uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len,
                         MacFn mMacMethod, const uint8_t* data, ProgressFn progress);
uint32_t CardKeyModify(uint32_t cardHandle, int32_t mode, const CardKeyModifyRecord* record);
uint32_t CardKeyInstall(uint32_t cardHandle, int32_t mode, const CardKeyInstallRecord* record);
// length must be 4, 8 or 16, and random needs that much room.
uint32_t CardGetRandom(uint32_t cardHandle, uint8_t length, uint8_t* random);
// cmdType must be 0, 1 or 2.
uint32_t CardPrivate(uint32_t cardHandle, int32_t cmdType);
// out needs room for len bytes, the same as the input; iv16 is required for the two operations
// with an IV.
uint32_t CardCipher(uint32_t cardHandle, CardCipherRequest* request);

// Tests only: forgets every reader (numbers start from 1 again).
void RestartManager();

}  // namespace deka::api
