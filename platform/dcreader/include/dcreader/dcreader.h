/* The Decard reader library (libdcreader.so) over PC/SC. A dedicated reader
 * is a pair of PC/SC readers: a contact slot holding the security module and
 * a contactless one for the seal chip. Port 100 + i opens the i-th pair.
 *
 * Pairs come from DCREADER_PAIRS ("contact reader|contactless reader", pairs
 * separated by ';'), else from dcreader.ini in the client folder (section
 * "Readers", keys "Pair0", "Pair1", ... with the same "contact|contactless"
 * values); without either, readers whose names differ only in a final slot
 * number pair up ("X 00 00" contact, "X 00 01" contactless), in the order
 * PC/SC lists them.
 *
 * Every function returns 0 (dc_init_name: a device handle > 0) or one of the
 * negative DC_ERR_* codes. */
#ifndef DCREADER_DCREADER_H
#define DCREADER_DCREADER_H

#include <stdint.h>

#include "compat/callconv.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define DCREADER_API __attribute__((visibility("default")))
#else
#define DCREADER_API
#endif

#define DC_OK 0
#define DC_ERR_NO_READER (-1) /* no PC/SC service, or no reader pair at that port */
#define DC_ERR_HANDLE (-2)    /* a handle <= 0 or one that is not open */
#define DC_ERR_PARAM (-3)     /* a null pointer, a bad length or slot */
#define DC_ERR_NO_CARD (-4)   /* no card in the slot or the field */
#define DC_ERR_STATE (-5)     /* slot not selected, card not reset, chip not found or not activated */
#define DC_ERR_COMM (-6)      /* the exchange failed (card removed, reader gone) */
#define DC_ERR_ANSWER (-7)    /* an answer without status word or longer than 256 bytes */

#define DC_PORT_BASE 100
#define DC_PSAM_SLOT 0x0C
#define DC_MAX_ANSWER 256
#define DC_MAX_ATR 33
#define DC_MAX_ATS 64
#define DC_MAX_UID 10
#define DC_VERSION_BYTES 128

DCREADER_API int32_t SEAL_STDCALL dc_init_name(int32_t port, int32_t reserved, const char* model);
DCREADER_API int16_t SEAL_STDCALL dc_exit(int32_t dev);
/* Writes at most 127 characters and a terminator. */
DCREADER_API int16_t SEAL_STDCALL dc_getver(int32_t dev, char* text);
/* Only DC_PSAM_SLOT exists. A card need not be present. */
DCREADER_API int16_t SEAL_STDCALL dc_setcpu(int32_t dev, uint8_t slot);
/* Resets the card in the selected contact slot; ATR of at most 33 bytes. */
DCREADER_API int16_t SEAL_STDCALL dc_cpureset(int32_t dev, uint8_t* atrLen, uint8_t* atr);
/* Answer with SW1 SW2, at most 256 bytes; 61xx is passed through. */
DCREADER_API int16_t SEAL_STDCALL dc_cpuapduInt(int32_t dev, uint32_t len, const uint8_t* cmd, uint32_t* rlen,
                                                uint8_t* rsp);
/* Finds the chip in the field and reads its UID (at most 10 bytes). */
DCREADER_API int16_t SEAL_STDCALL dc_card_n(int32_t dev, uint8_t mode, uint32_t* snrLen, uint8_t* snr);
/* Activates the chip found by dc_card_n; the answer is at most 64 bytes. */
DCREADER_API int16_t SEAL_STDCALL dc_pro_reset(int32_t dev, uint8_t* len, uint8_t* ats);
DCREADER_API int16_t SEAL_STDCALL dc_pro_commandlinkInt(int32_t dev, uint32_t len, const uint8_t* cmd,
                                                        uint32_t* rlen, uint8_t* rsp, uint8_t timeout);
/* Field off and on: the chip loses its state and needs dc_card_n and
 * dc_pro_reset again. */
DCREADER_API int16_t SEAL_STDCALL dc_reset(int32_t dev, uint16_t duration);

#ifdef __cplusplus
}
#endif

#endif
