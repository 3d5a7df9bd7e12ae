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
#else
typedef struct VerifyPinParam VerifyPinParam;
typedef struct ChangePinParam ChangePinParam;
typedef struct QueryState1DataParam QueryState1DataParam;
typedef struct QueryState2DataParam QueryState2DataParam;
typedef struct ZunReaderList ZunReaderList;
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

#ifdef __cplusplus
}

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
