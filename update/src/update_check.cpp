#include "update_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "compat/process.h"
#include "compat/profile.h"
#include "compat/text.h"
#include "installed_version.h"
#include "net/http_client.h"
#include "update_description.h"
#include "zungui/zungui.h"

namespace update {
namespace {

constexpr const wchar_t* kToolTipText = L"有新版本可以升级，您是否现在<I>升级<I>？";
constexpr const wchar_t* kMsgBoxText = L"有新版本可以升级，您是否现在升级？";
constexpr const wchar_t* kNoAddressText = L"更新失败,无法获取服务器的IP地址";
constexpr const char* kMissing = "\n";

int LastErrorOr(int fallback) { return errno != 0 ? errno : fallback; }

// Calls GdiFinalize on every way out of a run.
struct DialogSession {
  DialogSession() { GdiInitialize(); }
  ~DialogSession() { GdiFinalize(); }
  DialogSession(const DialogSession&) = delete;
  DialogSession& operator=(const DialogSession&) = delete;
};

int MakeUpdateFolder(const std::string& folder) {
  std::string path = folder + "/update";
  if (mkdir(path.c_str(), 0755) == 0) return 0;
  struct stat st {};
  if (errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return LastErrorOr(EEXIST);
}

// The description's address from seal.ini; 0, or the error of a missing one.
int ReadAddress(const std::string& folder, std::string* url) {
  std::string ini = folder + "/seal.ini";
  if (access(ini.c_str(), R_OK) != 0) return LastErrorOr(ENOENT);
  std::string value = compat::ProfileGetString(ini, "URLUP", "urlupdate", kMissing, compat::kProfileValueMax);
  if (value == kMissing) return ENOENT;
  if (value.empty()) return EINVAL;
  *url = compat::Utf8ToGbk(value);
  return 0;
}

bool Offered(const UpdateInfo& info) {
  std::optional<std::string> installed = InstalledVersion(info.g);
  return installed.has_value() && IsNewer(ParseVersion(info.v), ParseVersion(*installed));
}

// Dialogs here need no console session to wait for: a program started in a
// user's session on this system is already in it, and the scripted and
// headless answers need none.
void WaitForConsoleSession() {}

bool AskUser(int mode) {
  int32_t answer = 0;
  switch (mode) {
    case 1:
      ShowToolTip(kToolTipText, &answer);
      return answer != 0;
    case 2:
      ShowMsgBox(kMsgBoxText, ZUNGUI_BUTTONS_YESNO, &answer);
      return answer != 0;
    case 3:
      return true;
    default:
      return false;
  }
}

// KwUF ends when the user closes its window; the wait is only bounded so
// that a window left open for a year cannot hold the updater for ever.
constexpr std::chrono::hours kKwUfWaitLimit{24 * 365};

// KwUF runs directly (no shell) from the program folder, which is also its
// working folder; the command line is its one argument, so no field can
// change what runs.
rc::Code StartKwUf(const std::string& folder, const UpdateInfo& info) {
  std::string program = folder + "/KwUF";
  struct stat st {};
  if (stat(program.c_str(), &st) != 0) return static_cast<rc::Code>(LastErrorOr(ENOENT));
  std::string commandLine;
  if (int e = BuildKwUfCommandLine(info, &commandLine); e != 0) return static_cast<rc::Code>(e);
  if (chdir(folder.c_str()) != 0) return static_cast<rc::Code>(LastErrorOr(ENOENT));
  int exitStatus = 0;
  return static_cast<rc::Code>(compat::RunProgram(program, {commandLine}, kKwUfWaitLimit, &exitStatus));
}

}  // namespace

int BuildKwUfCommandLine(const UpdateInfo& info, std::string* commandLine) {
  std::string joined = info.u + "~" + info.n + "~" + info.v + "~" + info.s + "~" + info.h + "~" + info.g;
  std::wstring wide = compat::GbkToWide(joined);
  if (wide.size() > kMaxCommandLineChars) return E2BIG;
  *commandLine = compat::GbkToUtf8(joined);
  return 0;
}

rc::Code CheckRunCode(int mode) {
  switch (mode) {
    case 1:
      return rc::kUpdateOffered;
    case 2:
      return rc::kUpdateAvailable;
    case 3:
      return rc::kUpdateRequired;
    default:
      return rc::kOk;
  }
}

int PromptMode(const std::string& text) {
  size_t i = 0;
  // The value may stand on a line of its own inside the element.
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && value <= INT_MAX; ++i)
    value = value * 10 + (text[i] - '0');
  if (value > INT_MAX) return negative ? INT_MIN : INT_MAX;
  return static_cast<int>(negative ? -value : value);
}

rc::Code RunUpdateCheck(const std::vector<std::string>& args) {
  DialogSession dialogs;
  errno = 0;
  std::string folder = compat::HostProgramFolder();
  if (folder.empty()) return static_cast<rc::Code>(LastErrorOr(ENOENT));
  if (int e = MakeUpdateFolder(folder); e != 0) return static_cast<rc::Code>(e);

  std::string url;
  if (int e = ReadAddress(folder, &url); e != 0) {
    int32_t ok = 0;
    ShowMsgBox(kNoAddressText, ZUNGUI_BUTTONS_OK, &ok);
    return static_cast<rc::Code>(e);
  }

  CTriString body;
  int status = 0;
  net::HttpClient http;
  if (rc::Code r = http.RequestUpdate(CTriString(url), &body, &status); r != rc::kOk) return r;

  UpdateInfo info;
  if (rc::Code r = ParseUpdateDescription(body.GetStringA(), &info); r != rc::kOk) return r;
  info.updateAvailable = Offered(info);

  bool checkRun = !args.empty() && args[0] == "-CheckUpdate";
  int mode = PromptMode(info.mode);
  if (!info.updateAvailable) return rc::kOk;
  if (checkRun) return CheckRunCode(mode);

  WaitForConsoleSession();
  if (!AskUser(mode)) return rc::kOk;
  return StartKwUf(folder, info);
}

}  // namespace update
