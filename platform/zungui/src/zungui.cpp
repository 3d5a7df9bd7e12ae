/*
 * Exports the dialogs as C functions. Each one runs its body inside guard::Run, writes its journal
 * line first and then hands over to the dialog functions for the answer. Answers go back through
 * the optional pointer, while the return value carries the result code. The PIN dialog also looks
 * up QuorZun's verify function at run time and passes it the PIN.
 */
#include "zungui/zungui.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <string>

#include "core/export_guard.h"
#include "core/result_codes.h"
#include "dialogs.h"
#include "util/codecs.h"

namespace {

using VerifyPinFn = uint32_t (*)(void* device, const char* pin, uint32_t* triesLeft, uint32_t flags);

// PC/SC codes of a card that went away during the verification.
constexpr uint32_t kScardRemovedCard = 0x80100069;
constexpr uint32_t kScardNoSmartcard = 0x8010000C;

std::string OwnFolder() {
  // The address of a function in this library makes dladdr report the library's own path. The
  // result keeps its slash, so "/a/b/lib.so" gives "/a/b/"; a path without one gives "" and the
  // caller skips that lookup.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// QuorZun's verification, not QuorSeal's of the same name: the copy the host
// has loaded (by its name), else the one beside this library.
VerifyPinFn FindVerifyPin() {
  // RTLD_NOLOAD returns a handle only if the library is already in the process. The handle is not
  // closed, so the function stays mapped while it is used.
  void* lib = dlopen("libQuorZun.so", RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) {
    std::string folder = OwnFolder();
    if (!folder.empty()) lib = dlopen((folder + "libQuorZun.so").c_str(), RTLD_NOW);
  }
  if (lib == nullptr) return nullptr;
  return reinterpret_cast<VerifyPinFn>(dlsym(lib, "Quor_VerifyPIN"));
}

std::string Text(const wchar_t* text) { return text != nullptr ? WideToUtf8(text) : std::string(); }

}  // namespace

SEAL_EXPORT int32_t SEAL_STDCALL GdiInitialize(void) {
  return static_cast<int32_t>(guard::Run([] {
    zungui::Journal("GdiInitialize", "");
    return rc::kOk;
  }));
}

SEAL_EXPORT int32_t SEAL_STDCALL GdiFinalize(void) {
  return static_cast<int32_t>(guard::Run([] {
    zungui::Journal("GdiFinalize", "");
    return rc::kOk;
  }));
}

SEAL_EXPORT int32_t SEAL_STDCALL ShowMsgBox(const wchar_t* text, int32_t buttons, int32_t* answer) {
  return static_cast<int32_t>(guard::Run([&] {
    zungui::Journal("ShowMsgBox", std::to_string(buttons) + "\t" + Text(text));
    // Any value other than ZUNGUI_BUTTONS_YESNO is treated as a message with only OK.
    bool yes = zungui::AskYesNo("ShowMsgBox", text != nullptr ? text : L"", buttons == ZUNGUI_BUTTONS_YESNO);
    if (answer != nullptr) *answer = yes ? 1 : 0;
    return rc::kOk;
  }));
}

SEAL_EXPORT int32_t SEAL_STDCALL ShowToolTip(const wchar_t* text, int32_t* answer) {
  return static_cast<int32_t>(guard::Run([&] {
    zungui::Journal("ShowToolTip", Text(text));
    bool yes = zungui::AskYesNo("ShowToolTip", text != nullptr ? text : L"", true);
    if (answer != nullptr) *answer = yes ? 1 : 0;
    return rc::kOk;
  }));
}

SEAL_EXPORT int32_t SEAL_STDCALL ShowUpdateFileDlg(int32_t mode, int32_t force) {
  return static_cast<int32_t>(guard::Run([&] {
    zungui::Journal("ShowUpdateFileDlg", std::to_string(mode) + "\t" + std::to_string(force));
    zungui::ShowUpdateWindow(mode, force != 0);
    return rc::kOk;
  }));
}

SEAL_EXPORT uint32_t SEAL_STDCALL GUI_Zun_VerifyPin(void* device, int32_t mode) {
  return guard::Run([&]() -> rc::Code {
    zungui::Journal("GUI_Zun_VerifyPin", std::to_string(mode));
    // A null device or a missing library is rejected before the user is asked for a PIN that could
    // not be used.
    if (device == nullptr) return rc::kInvalidParam;
    VerifyPinFn verify = FindVerifyPin();
    if (verify == nullptr) return rc::kNotSupported;
    std::string pin;
    if (!zungui::AskPin(&pin)) return rc::kCancelled;
    uint32_t tries = 0;
    uint32_t r = verify(device, pin.c_str(), &tries, 0);
    // Wiped before the result is looked at, so every outcome of the verification passes through
    // here.
    OPENSSL_cleanse(pin.data(), pin.size());
    // Both card codes become kDeviceRemoved; other results, such as a wrong PIN, go back
    // unchanged.
    if (r == kScardRemovedCard || r == kScardNoSmartcard) return rc::kDeviceRemoved;
    return r;
  });
}
