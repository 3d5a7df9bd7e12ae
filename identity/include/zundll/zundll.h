/* libZunDll.so: the identity-credential plug-in. Every export checks its
 * arguments on the caller's thread, starts one worker thread for the request
 * and returns at once; the worker opens the reader through libQuorZun.so
 * and calls the host back on the worker thread, so the host must be ready to
 * be called on any thread. A record must stay valid until its callback.
 *
 * The host initialises QuorZun (Quor_Initialize) before the first request
 * and finalises it after the last; until then every card request calls back
 * 0xE0170015.
 *
 * Codes: 0 success; 0xE0170005 a null record or callback; 0xE0170042 no
 * worker thread could be started (the code-returning exports only: the void
 * exports cannot report it, and their request is then dropped without a
 * callback); 0xE0120020 the PIN dialog was cancelled; every other code comes
 * from QuorZun unchanged.
 *
 * Unloading (dlclose) cancels all QuorZun device watching and waits for
 * every worker still running. A dlclose while a worker thread lives does
 * not unload: the loader keeps the library mapped (until a later unload of
 * the loader or process exit). At process exit nothing waits.
 *
 * Records hold the host's texts as CTriString objects, so host and plug-in
 * share that class's layout; they are C++ only. In C this header declares
 * the plain exports over opaque records. Zun_ChangePinDll,
 * Zun_QueryState1Dll and Zun_QueryState2Dll are bound by their C++
 * (type-decorated) names and are declared for C++ only. */
#ifndef ZUNDLL_ZUNDLL_H
#define ZUNDLL_ZUNDLL_H

#include <stddef.h> /* wchar_t */
#include <stdint.h>

#if defined(__GNUC__)
#define ZUNDLL_API __attribute__((visibility("default")))
#else
#define ZUNDLL_API
#endif

/* Calling conventions; empty on x86-64 (exports cdecl, callbacks stdcall). */
#define ZUNDLL_CALLBACK

#ifdef __cplusplus
#include "util/link_list.h"
#include "util/tri_string.h"

/* Every record is a named struct: the decorated names carry the name. */
struct VerifyPinParam {
  CTriString readerName;
  CTriString pin;        /* decimal digits */
  int32_t useDialog = 0; /* nonzero: the PIN dialog asks the user */
};

struct ChangePinParam {
  CTriString readerName;
};

/* Never read by the plug-in. */
struct QueryState1DataParam {
  int32_t reserved = 0;
};
struct QueryState2DataParam {
  int32_t reserved = 0;
};

/* One reader of the list: reader name, card-number tail, image URL, card
 * kind, issuer name (wide texts). */
typedef CLinkList<CTriString*> ZunReaderEntry;
/* Valid during the callback only. */
typedef CLinkList<ZunReaderEntry*> ZunReaderList;

/* Made by the plug-in; valid during the callback only. */
struct HashResult {
  CTriString hash;   /* Base64 */
  CTriString cardId; /* Base64 of the carrier's 8-byte card id */
};

struct HashParam {
  CTriString readerName;
  CTriString data;       /* Base64 */
  int32_t mode = 0;      /* 1 on the host, 2 the card's file 3000, 3 that file and the data, on the card */
  int32_t algorithm = 0; /* 1 SHA-1, 2 SHA-256, 3 SM3 */
  HashResult* result = nullptr; /* set by the plug-in: null after a refused check */
};

/* Made by the plug-in; valid during the callback only. A failure leaves
 * the fields after the last one stored empty. */
struct SignResult {
  CTriString signature;   /* Base64: PKCS#1 v1.5 (RSA) or r||s (SM2) */
  CTriString cardId;      /* Base64 */
  CTriString certificate; /* Base64 of the DER bytes */
  int32_t certParsed = 0; /* 1 when the four texts below were read from it */
  CTriString issuerCN;
  CTriString subjectCN;
  CTriString serialNumber;       /* upper-case hex */
  CTriString issuerSerialNumber; /* attribute 2.5.4.5; "p" appended when card file 3002 exists */
};

/* mode: 0 the data is a message, 1 a digest, signed with whichever key the
 * carrier has; 20 a message for RSA, 21 for SM2; 22 a SHA-1 digest (20
 * bytes) for RSA, 23 an SM3 digest (32 bytes) for SM2. An SM2 message is
 * signed as SM3(Z || message), Z over the user id: the certificate's serial
 * number (userIdSource 1) or the 8-byte card id. */
struct SignParam {
  CTriString readerName;
  CTriString data; /* Base64 */
  int32_t mode = 0;
  int32_t userIdSource = 0;
  int32_t useDialog = 0; /* nonzero: the PIN dialog first */
  SignResult* result = nullptr;
};

/* A device event's texts: the reader name, and for an arrival the
 * card-number tail, image URL, card kind and issuer name. Valid during the
 * callback only. */
typedef CLinkList<CTriString*> ZunEventList;
struct DeviceRecord;
#else
typedef struct VerifyPinParam VerifyPinParam;
typedef struct ChangePinParam ChangePinParam;
typedef struct QueryState1DataParam QueryState1DataParam;
typedef struct QueryState2DataParam QueryState2DataParam;
typedef struct ZunReaderList ZunReaderList;
typedef struct HashParam HashParam;
typedef struct SignParam SignParam;
typedef struct DeviceRecord DeviceRecord;
typedef struct ZunEventList ZunEventList;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The installed client's version (valid during the callback, always
 * terminated) and 0, or empty text and the registry error (2: no entry). */
typedef void(ZUNDLL_CALLBACK* ZunVersionFn)(void* userContext, const wchar_t* version, uint32_t status);
/* The readers holding an identity carrier, and Quor_GetDeviceList's result. */
typedef void(ZUNDLL_CALLBACK* ZunReaderListFn)(void* userContext, ZunReaderList* list, uint32_t result);
typedef void(ZUNDLL_CALLBACK* ZunVerifyPinFn)(VerifyPinParam* record, uint32_t result);

ZUNDLL_API uint32_t Zun_GetVersionDll(void* userContext, ZunVersionFn callback);
ZUNDLL_API uint32_t Zun_GetReaderListDll(void* userContext, ZunReaderListFn callback);
/* Typed (useDialog 0): a PIN of 13 characters or more gives 0xE017001D with
 * no card command; a wrong PIN gives 0xE01863C0 | tries left, a blocked one
 * 0xE0170043. Through the dialog: a wrong PIN gives 0xE0170044, a
 * cancelled dialog 0xE0120020. */
ZUNDLL_API uint32_t Zun_VerifyPinDll(VerifyPinParam* record, ZunVerifyPinFn callback);

typedef void(ZUNDLL_CALLBACK* ZunHashFn)(HashParam* record, uint32_t result);
typedef void(ZUNDLL_CALLBACK* ZunSignFn)(SignParam* record, uint32_t result);
/* Hash and signature check their arguments and the reader's busy lock on
 * the caller's thread; a refusal sets the record's result to null, calls
 * back on the caller's thread and is returned: 0xE0170005 a text that is not
 * Base64 (a null record or callback: returned only), 0xE0170006 no data or
 * a digest of the wrong length, 0xE0170007 a mode or algorithm not allowed
 * (or a sign mode the carrier's key cannot serve, from the worker),
 * 0xE017003C an unknown hash mode, 0xE0170031 the reader is busy. From the
 * worker also 0xE0170011 a carrier with neither key, 0xE0170038 no
 * certificate, 0xE0170034 the carrier was removed. */
ZUNDLL_API uint32_t Zun_HashDll(HashParam* record, ZunHashFn callback);
ZUNDLL_API uint32_t Zun_SignDll(SignParam* record, ZunSignFn callback);

/* One call per carrier arriving in a reader or leaving it, each on its own
 * thread: (record, texts, 0, close flag). Setting *closeFlag nonzero asks
 * for that reader's PIN dialog to be closed. An arrival whose carrier cannot
 * be read is not reported. */
typedef void(ZUNDLL_CALLBACK* ZunDeviceChangeFn)(DeviceRecord* record, ZunEventList* list, uint32_t result,
                                                 int32_t* closeFlag);
typedef void(ZUNDLL_CALLBACK* ZunCancelFn)(void* userContext, uint32_t result);
/* Starts watching; the result of QuorZun's start. A start that fails is
 * also reported at once on the caller's thread: a record with only the user
 * context, an empty list, the result and a null close flag. A null callback
 * gives 0xE0170005 and nothing else. Two watches report every event twice. */
ZUNDLL_API uint32_t Zun_OnDeviceChangeDll(void* userContext, ZunDeviceChangeFn callback);
/* Stops the oldest watch started on this thread (none: nothing) and waits
 * for it; then calls back (user context, result) on this thread before it
 * returns. A null callback gives 0xE0170005 and stops nothing. */
ZUNDLL_API uint32_t Zun_OnCancelDeviceChangeDll(void* userContext, ZunCancelFn callback);

#ifdef __cplusplus
}

/* The first argument of a device-change callback. */
struct DeviceRecord {
  int32_t event = 0; /* 1 a carrier arrived, 0 it was removed */
  CTriString readerName;
  void* userContext = nullptr;
  ZunDeviceChangeFn callback = nullptr;
};

/* Changes no PIN: after a verification through the PIN dialog it only sets
 * the card's marker that says the PIN was changed (byte 999 of file 1011).
 * A null argument does nothing. */
ZUNDLL_API void Zun_ChangePinDll(ChangePinParam* record, void (*callback)(ChangePinParam*, unsigned int));
/* Do nothing: the record is not read and the callback never comes. */
ZUNDLL_API void Zun_QueryState1Dll(QueryState1DataParam* record,
                                   void (*callback)(QueryState1DataParam*, unsigned int));
ZUNDLL_API void Zun_QueryState2Dll(QueryState2DataParam* record,
                                   void (*callback)(QueryState2DataParam*, unsigned int));
#endif

#endif /* ZUNDLL_ZUNDLL_H */
