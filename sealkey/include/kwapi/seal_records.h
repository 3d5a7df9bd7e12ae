/* Records the seal-key API exchanges with its callers, and the picture header
 * it writes in front of the seal picture on the chip. Every text slot holds a
 * zero-terminated text whose bytes reach the chip and the servers unchanged.
 *
 * Layouts are byte-exact (packed). On x86-64 the source-picture pointer of
 * PersonalizeInfo takes 8 bytes, so the fields after it sit 4 bytes later than
 * on a 32-bit build: pointer @2340, source count @2348, picture @2352, picture
 * count @53552, size 53,556 (32-bit: 2344, 2348, 53548, 53,552). */
#ifndef KWAPI_SEAL_RECORDS_H
#define KWAPI_SEAL_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Capacity of the embedded picture in both SealInfo and PersonalizeInfo. Changing it moves each
   pictureCount and both record sizes, so the layout asserts below fail and callers built with the
   old value no longer match. */
#define KW_PICTURE_BYTES 51200
/* Sum of the PictureHeader fields: 1+4 for the width, 1+4 for the height, 1+1 for the flag, 1+4
   for the count. The last assert ties it to the struct. */
#define KW_PICTURE_HEADER_BYTES 17

#pragma pack(push, 1)

/* 28 text slots of the seal; the order is the order of the seal-data items. */
typedef struct SealRecord {
  /* Each slot size includes the terminating zero, so this one holds at most 19 text bytes. */
  char strSealSerial[20];
  /* The limit is in bytes, not characters: 160 bytes plus the zero hold 80 two-byte GBK
     characters, and the 121-byte company names below hold 60. */
  char strSealName[161];
  char strUserCompanyNameChs[121];
  char strUserCompanyNameMin[121];
  char strUserCompanyNameEng[121];
  char strApprovalCompanyNameChs[121];
  char strProductCompanyNameChs[121];
  char strProductCompanyNameMin[121];
  char strProductCompanyNameEng[121];
  char strSealTypeCode[3];
  char strMaterialCode[3];
  char strProductDate[9];
  /* One character and the zero. */
  char strStateCode[2];
  char strPersonName[31];
  char strPersonIdentity[19];
  char strOperator[31];
  char strOperatorID[19];
  char strApprovalDate[9];
  char strProductCompanyCode[18];
  char strApprovalCompanyCode[13];
  char strSocialCredit[19];
  char strCompanyType[3];
  char strSealSpec[11];
  /* The five extension slots hold 199 text bytes each, an odd number: text made only of two-byte
     GBK characters fits up to 99 of them, and a cut at byte 199 would split the hundredth. */
  char strExtension1[200];
  char strExtension2[200];
  char strExtension3[200];
  char strExtension4[200];
  char strExtension5[200];
} SealRecord;

/* Output of verification and of the offline check. */
typedef struct SealInfo {
  /* Embedded at offset 0, so every SealRecord offset is also valid from the start of SealInfo. */
  SealRecord record;
  /* Packing puts this at 2218, which is not a multiple of 4. Access it through the struct member
     or copy its bytes; an ordinary int32_t pointer to it would be misaligned. */
  int32_t width;
  int32_t height;
  uint8_t picture[KW_PICTURE_BYTES];
  /* Signed here but unsigned in PersonalizeInfo, so comparing or copying between the two needs a
     check for negative values. It follows the full array, at 2226 + 51200 = 53426, however short
     the picture is. */
  int32_t pictureCount;
} SealInfo;

/* Input of personalisation. */
typedef struct PersonalizeInfo {
  /* Only the first two slots, bytes 0 to 180, lie where SealRecord has them. From there the order
     differs: strStateCode is at 181 here but at 1043 there, so move texts between the records
     field by field, never as one block. */
  char strSealSerial[20];
  char strSealName[161];
  char strStateCode[2];
  /* One of six texts without a slot in SealRecord; the others are strInkpadDesc, strApprover,
     strUndertakeDate, strCompressLabel and strApproveNo. */
  char strUserCompanyCode[18];
  char strUserCompanyNameChs[121];
  char strUserCompanyNameMin[121];
  char strUserCompanyNameEng[121];
  char strApprovalCompanyCode[13];
  char strApprovalCompanyNameChs[121];
  char strProductCompanyCode[18];
  char strProductCompanyNameChs[121];
  char strProductCompanyNameMin[121];
  char strProductCompanyNameEng[121];
  char strSealTypeCode[3];
  char strMaterialCode[3];
  char strInkpadDesc[41];
  char strOperator[31];
  char strOperatorID[19];
  char strApprover[31];
  char strApprovalDate[9];
  char strUndertakeDate[9];
  char strProductDate[9];
  char strCompressLabel[2]; /* "1": convert the source picture to PNG */
  char strPersonName[31];
  char strPersonIdentity[19];
  char strApproveNo[21];
  char strSocialCredit[19];
  char strCompanyType[3];
  char strSealSpec[11];
  char strExtension1[200];
  char strExtension2[200];
  char strExtension3[200];
  char strExtension4[200];
  char strExtension5[200];
  /* The record stores only the address, while the picture below is stored inline, so copying the
     record shares the source bytes. The text slots end at 2140 + 200 = 2340, which leaves the
     pointer itself misaligned for 8 bytes. */
  const uint8_t* sourcePicture; /* a BMP file when the picture is to be converted */
  uint32_t sourcePictureCount;
  uint8_t picture[KW_PICTURE_BYTES]; /* PNG */
  uint32_t pictureCount;
} PersonalizeInfo;

/* In front of the picture in chip file 9. The tag bytes look like BER lengths
 * but the numbers after them are little-endian; readers use the offsets. */
typedef struct PictureHeader {
  uint8_t widthTag; /* 04 */
  /* Byte arrays rather than integers keep the byte order explicit, lowest byte first: a width of
     300 (0x12C) is stored as 2C 01 00 00. */
  uint8_t width[4];
  uint8_t heightTag; /* 04 */
  uint8_t height[4];
  uint8_t flagTag;  /* 01 */
  uint8_t flag;     /* always 01 */
  /* In BER, 84 announces a four-byte big-endian length. Here 51200 (0xC800) is stored as 00 C8 00
     00, which a BER parser would take for 13,107,200. */
  uint8_t countTag; /* 84 */
  uint8_t count[4];
} PictureHeader;

#pragma pack(pop)

#ifdef __cplusplus
/* C++ and C11 spell the compile-time check differently; the macro lets one set of asserts serve
   both and is undefined again after the last one. */
#define KW_STATIC_ASSERT(e, m) static_assert(e, m)
#else
#define KW_STATIC_ASSERT(e, m) _Static_assert(e, m)
#endif

/* Each offset is the previous one plus that slot's size, for example 1028 + 3 = 1031 for
   strMaterialCode. Resizing or moving one slot therefore shifts those behind it and stops the
   build. */
KW_STATIC_ASSERT(
    offsetof(SealRecord, strSealName) == 20 && offsetof(SealRecord, strUserCompanyNameChs) == 181 &&
        offsetof(SealRecord, strUserCompanyNameMin) == 302 &&
        offsetof(SealRecord, strUserCompanyNameEng) == 423 &&
        offsetof(SealRecord, strApprovalCompanyNameChs) == 544 &&
        offsetof(SealRecord, strProductCompanyNameChs) == 665 &&
        offsetof(SealRecord, strProductCompanyNameMin) == 786 &&
        offsetof(SealRecord, strProductCompanyNameEng) == 907 &&
        offsetof(SealRecord, strSealTypeCode) == 1028 && offsetof(SealRecord, strMaterialCode) == 1031 &&
        offsetof(SealRecord, strProductDate) == 1034 && offsetof(SealRecord, strStateCode) == 1043 &&
        offsetof(SealRecord, strPersonName) == 1045 && offsetof(SealRecord, strPersonIdentity) == 1076 &&
        offsetof(SealRecord, strOperator) == 1095 && offsetof(SealRecord, strOperatorID) == 1126 &&
        offsetof(SealRecord, strApprovalDate) == 1145 &&
        offsetof(SealRecord, strProductCompanyCode) == 1154 &&
        offsetof(SealRecord, strApprovalCompanyCode) == 1172 &&
        offsetof(SealRecord, strSocialCredit) == 1185 && offsetof(SealRecord, strCompanyType) == 1204 &&
        offsetof(SealRecord, strSealSpec) == 1207 && offsetof(SealRecord, strExtension1) == 1218 &&
        offsetof(SealRecord, strExtension2) == 1418 && offsetof(SealRecord, strExtension3) == 1618 &&
        offsetof(SealRecord, strExtension4) == 1818 && offsetof(SealRecord, strExtension5) == 2018 &&
        sizeof(SealRecord) == 2218,
    "SealRecord layout");
/* Without packing, the compiler would align width to 2220 and this assert would fail. */
KW_STATIC_ASSERT(offsetof(SealInfo, width) == 2218 && offsetof(SealInfo, height) == 2222 &&
                     offsetof(SealInfo, picture) == 2226 && offsetof(SealInfo, pictureCount) == 53426 &&
                     sizeof(SealInfo) == 53430,
                 "SealInfo layout");
/* These offsets hold for either pointer size because the pointer comes after all the texts; only
   the fields behind it need the separate checks below. */
KW_STATIC_ASSERT(
    offsetof(PersonalizeInfo, strSealName) == 20 && offsetof(PersonalizeInfo, strStateCode) == 181 &&
        offsetof(PersonalizeInfo, strUserCompanyCode) == 183 &&
        offsetof(PersonalizeInfo, strUserCompanyNameChs) == 201 &&
        offsetof(PersonalizeInfo, strUserCompanyNameMin) == 322 &&
        offsetof(PersonalizeInfo, strUserCompanyNameEng) == 443 &&
        offsetof(PersonalizeInfo, strApprovalCompanyCode) == 564 &&
        offsetof(PersonalizeInfo, strApprovalCompanyNameChs) == 577 &&
        offsetof(PersonalizeInfo, strProductCompanyCode) == 698 &&
        offsetof(PersonalizeInfo, strProductCompanyNameChs) == 716 &&
        offsetof(PersonalizeInfo, strProductCompanyNameMin) == 837 &&
        offsetof(PersonalizeInfo, strProductCompanyNameEng) == 958 &&
        offsetof(PersonalizeInfo, strSealTypeCode) == 1079 &&
        offsetof(PersonalizeInfo, strMaterialCode) == 1082 &&
        offsetof(PersonalizeInfo, strInkpadDesc) == 1085 && offsetof(PersonalizeInfo, strOperator) == 1126 &&
        offsetof(PersonalizeInfo, strOperatorID) == 1157 && offsetof(PersonalizeInfo, strApprover) == 1176 &&
        offsetof(PersonalizeInfo, strApprovalDate) == 1207 &&
        offsetof(PersonalizeInfo, strUndertakeDate) == 1216 &&
        offsetof(PersonalizeInfo, strProductDate) == 1225 &&
        offsetof(PersonalizeInfo, strCompressLabel) == 1234 &&
        offsetof(PersonalizeInfo, strPersonName) == 1236 &&
        offsetof(PersonalizeInfo, strPersonIdentity) == 1267 &&
        offsetof(PersonalizeInfo, strApproveNo) == 1286 &&
        offsetof(PersonalizeInfo, strSocialCredit) == 1307 &&
        offsetof(PersonalizeInfo, strCompanyType) == 1326 && offsetof(PersonalizeInfo, strSealSpec) == 1329 &&
        offsetof(PersonalizeInfo, strExtension1) == 1340 &&
        offsetof(PersonalizeInfo, strExtension2) == 1540 &&
        offsetof(PersonalizeInfo, strExtension3) == 1740 &&
        offsetof(PersonalizeInfo, strExtension4) == 1940 &&
        offsetof(PersonalizeInfo, strExtension5) == 2140 && offsetof(PersonalizeInfo, sourcePicture) == 2340,
    "PersonalizeInfo text slots");
#if UINTPTR_MAX == 0xFFFFFFFFu
KW_STATIC_ASSERT(offsetof(PersonalizeInfo, sourcePictureCount) == 2344 &&
                     offsetof(PersonalizeInfo, picture) == 2348 &&
                     offsetof(PersonalizeInfo, pictureCount) == 53548 && sizeof(PersonalizeInfo) == 53552,
                 "PersonalizeInfo layout, 32-bit");
#else
/* The chain from the pointer is 2340 + 8 = 2348, + 4 = 2352, + 51200 = 53552, + 4 = 53556, with no
   padding at the end. */
KW_STATIC_ASSERT(offsetof(PersonalizeInfo, sourcePictureCount) == 2348 &&
                     offsetof(PersonalizeInfo, picture) == 2352 &&
                     offsetof(PersonalizeInfo, pictureCount) == 53552 && sizeof(PersonalizeInfo) == 53556,
                 "PersonalizeInfo layout, 64-bit: the pointer takes 8 bytes");
#endif
KW_STATIC_ASSERT(offsetof(PictureHeader, width) == 1 && offsetof(PictureHeader, heightTag) == 5 &&
                     offsetof(PictureHeader, height) == 6 && offsetof(PictureHeader, flagTag) == 10 &&
                     offsetof(PictureHeader, flag) == 11 && offsetof(PictureHeader, countTag) == 12 &&
                     offsetof(PictureHeader, count) == 13 && sizeof(PictureHeader) == KW_PICTURE_HEADER_BYTES,
                 "PictureHeader layout");
#undef KW_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif
