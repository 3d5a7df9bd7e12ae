// libZunGUI.so: the dialogs of the identity plug-in (PIN) and of the updater
// (prompts, update window). Stdcall on Windows; plain C calls here.
//
// How a dialog is answered is chosen per process:
//   ZUNGUI_BACKEND = "scripted" | "console" | "headless"
//   (else [ZunGUI] Backend in <client folder>zungui.ini; else console when
//   standard input and error are terminals, headless otherwise).
// - headless: every question is answered no or cancel; windows close at once.
// - console: questions on the terminal; the PIN is read without echo.
// - scripted (tests): answers come from the file named by ZUNGUI_SCRIPT, one
//   "Function=answer" line per answer, used in order per function (the last
//   one repeats; none: no/cancel). ShowMsgBox and ShowToolTip take 0 or 1,
//   GUI_Zun_VerifyPin a PIN or "cancel". When ZUNGUI_JOURNAL names a file,
//   every call appends one line "pid<TAB>function<TAB>arguments" (UTF-8) to
//   it; PINs never appear there.
#pragma once

#include <stdint.h>

#include "compat/callconv.h"

// ShowMsgBox button sets.
#define ZUNGUI_BUTTONS_OK 0
#define ZUNGUI_BUTTONS_YESNO 1

// ShowUpdateFileDlg modes.
#define ZUNGUI_UPDATE_MODE_UPDATE 1
#define ZUNGUI_UPDATE_MODE_FILE 2

// Called once before any other dialog function, and once after the last.
SEAL_EXPORT int32_t SEAL_STDCALL GdiInitialize(void);
SEAL_EXPORT int32_t SEAL_STDCALL GdiFinalize(void);

// Blocks until answered; *answer nonzero means yes (OK for ZUNGUI_BUTTONS_OK).
SEAL_EXPORT int32_t SEAL_STDCALL ShowMsgBox(const wchar_t* text, int32_t buttons, int32_t* answer);

// A prompt whose word between two "<I>" marks is the clickable one; *answer
// nonzero when the user clicked it.
SEAL_EXPORT int32_t SEAL_STDCALL ShowToolTip(const wchar_t* text, int32_t* answer);

// Shows the update window and returns when it closes. It announces the update
// only: it neither downloads nor runs a package.
SEAL_EXPORT int32_t SEAL_STDCALL ShowUpdateFileDlg(int32_t mode, int32_t force);

// Asks for the PIN and verifies it through QuorZun's Quor_VerifyPIN on the
// caller's open, locked device handle. 0 verified, 0xE0170020 cancelled,
// 0xE0170034 carrier removed, else the card-access result.
SEAL_EXPORT uint32_t SEAL_STDCALL GUI_Zun_VerifyPin(void* device, int32_t mode);
