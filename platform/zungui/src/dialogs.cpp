/*
 * Answers each dialog from a script file, from the terminal or with a fixed refusal. AskYesNo,
 * AskPin and ShowUpdateWindow take one process-wide lock, choose the backend anew for that call
 * and then read a script answer, read a line from standard input or return at once. The lock also
 * guards the script state NextScripted keeps between calls, and stops two threads' questions from
 * mixing on the terminal. Journal works without it.
 */
#include "dialogs.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "compat/client_folder.h"
#include "compat/fd_io.h"
#include "compat/profile.h"
#include "util/codecs.h"

namespace zungui {
namespace {

// Answers of the scripted backend, per function in file order.
struct Script {
  std::map<std::string, std::vector<std::string>> answers;
  std::map<std::string, size_t> used;
};

constexpr size_t kMaxScriptLines = 1000;

std::mutex& StateMutex() {
  static std::mutex m;
  return m;
}

// *known tells a real "headless" from an unrecognised name, as both return kHeadless.
// ChooseBackend goes on to the next source only for the latter.
Backend ParseBackend(const std::string& name, bool* known) {
  *known = true;
  if (name == "scripted") return Backend::kScripted;
  if (name == "console") return Backend::kConsole;
  if (name == "headless") return Backend::kHeadless;
  *known = false;
  return Backend::kHeadless;
}

Backend ChooseBackend() {
  bool known = false;
  if (const char* env = std::getenv("ZUNGUI_BACKEND"); env != nullptr) {
    Backend b = ParseBackend(env, &known);
    if (known) return b;
  }
  if (std::string folder = compat::ClientFolder(); !folder.empty()) {
    // The file name is appended directly, so the folder has to end in a slash. A missing setting
    // gives "", which is not a known name, and the terminal check decides.
    Backend b =
        ParseBackend(compat::ProfileGetString(folder + "zungui.ini", "ZunGUI", "Backend", ""), &known);
    if (known) return b;
  }
  return isatty(STDIN_FILENO) && isatty(STDERR_FILENO) ? Backend::kConsole : Backend::kHeadless;
}

Script LoadScript(const char* path) {
  Script s;
  std::ifstream in(path);
  std::string line;
  for (size_t n = 0; n < kMaxScriptLines && std::getline(in, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    // Lines without "=" and lines starting with "#" are skipped but still count towards the limit.
    // Only the first "=" splits, so an answer may contain more of them.
    if (eq == std::string::npos || line.starts_with("#")) continue;
    s.answers[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return s;
}

// The next scripted answer for `function`; empty when the script has none.
std::string NextScripted(const std::string& function) {
  static Script script;
  static std::string loadedFrom;
  const char* path = std::getenv("ZUNGUI_SCRIPT");
  if (path == nullptr) return {};
  // The file is read again only when the path changes. Edits under the same path go unseen, and
  // the use counts carry on.
  if (loadedFrom != path) {
    script = LoadScript(path);
    loadedFrom = path;
  }
  auto it = script.answers.find(function);
  if (it == script.answers.end() || it->second.empty()) return {};
  size_t& used = script.used[function];
  // The index stops at the last answer: with "1" and "0" listed, calls one to four give 1, 0, 0,
  // 0.
  const std::string& answer = it->second[std::min(used, it->second.size() - 1)];
  ++used;
  return answer;
}

std::string ReadConsoleLine(bool echo) {
  termios saved{};
  bool restore = false;
  // Fails when standard input is a pipe; the line is then read with no terminal settings to change
  // or restore.
  if (!echo && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    restore = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  std::string line;
  // Matches the 256-character limit of the loop, so push_back never has to grow the buffer.
  // Reading single bytes leaves whatever follows the newline for the next question.
  line.reserve(256);  // no reallocation leaves PIN bytes behind
  char c = 0;
  while (line.size() < 256 && read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line.push_back(c);
  OPENSSL_cleanse(&c, sizeof c);
  if (restore) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

Backend CurrentBackend() { return ChooseBackend(); }

void Journal(const std::string& function, const std::string& arguments) {
  const char* path = std::getenv("ZUNGUI_JOURNAL");
  if (path == nullptr || path[0] == '\0') return;
  std::string line = std::to_string(getpid()) + "\t" + function + "\t";
  // Newlines become the two characters \n, so a call with a multi-line message still takes one
  // journal line.
  for (char c : arguments) line += c == '\n' ? std::string("\\n") : std::string(1, c);
  line += '\n';
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line keeps lines of several processes whole.
  compat::WriteFully(fd, line.data(), line.size());
  close(fd);
}

bool AskYesNo(const std::string& function, const std::wstring& text, bool withNo) {
  std::lock_guard<std::mutex> lock(StateMutex());
  Backend backend = CurrentBackend();
  // A message with only an OK button has one answer; only a console user
  // needs to see it.
  if (!withNo && backend != Backend::kConsole) return true;
  switch (backend) {
    case Backend::kScripted:
      // Anything but exactly "1" is a no, including the empty string returned when the script has
      // no entry.
      return NextScripted(function) == "1";
    case Backend::kConsole: {
      std::fprintf(stderr, "%s %s ", WideToUtf8(text).c_str(), withNo ? "[y/N]" : "[Enter]");
      std::string line = ReadConsoleLine(true);
      // An empty line or end of input counts as no; a message with only OK accepts any line.
      return !withNo || line == "y" || line == "Y" || line == "yes";
    }
    case Backend::kHeadless:
      break;
  }
  return false;
}

bool AskPin(std::string* pin) {
  std::lock_guard<std::mutex> lock(StateMutex());
  switch (CurrentBackend()) {
    case Backend::kScripted: {
      std::string answer = NextScripted("GUI_Zun_VerifyPin");
      if (answer.empty() || answer == "cancel") return false;
      *pin = answer;
      OPENSSL_cleanse(answer.data(), answer.size());
      return true;
    }
    case Backend::kConsole: {
      std::fputs("PIN (empty to cancel): ", stderr);
      *pin = ReadConsoleLine(false);
      // End of input also gives an empty line, so a closed terminal cancels.
      return !pin->empty();
    }
    case Backend::kHeadless:
      break;
  }
  return false;
}

void ShowUpdateWindow(int mode, bool force) {
  std::lock_guard<std::mutex> lock(StateMutex());
  if (CurrentBackend() != Backend::kConsole) return;
  std::fprintf(stderr, "%s (%s). [Enter]\n", mode == 1 ? "Update available" : "Update file",
               force ? "required" : "optional");
  // The line is read only to wait for Enter; its text is dropped.
  ReadConsoleLine(true);
}

}  // namespace zungui
