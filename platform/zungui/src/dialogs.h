// The dialogs behind the exports, answered by the process's backend.
#pragma once

#include <string>

namespace zungui {

enum class Backend { kHeadless, kConsole, kScripted };

// The backend for the next dialog (see zungui.h).
Backend CurrentBackend();

// Appends one line to the journal when ZUNGUI_JOURNAL is set.
void Journal(const std::string& function, const std::string& arguments);

// A yes/no question, or with `withNo` false a message to acknowledge (always
// true); true means yes.
bool AskYesNo(const std::string& function, const std::wstring& text, bool withNo);

// Asks for a PIN; false when the user cancels. The caller wipes *pin.
bool AskPin(std::string* pin);

// The update window: it stays until the user closes it.
void ShowUpdateWindow(int mode, bool force);

}  // namespace zungui
