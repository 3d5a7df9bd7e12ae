/*
 * Splits the command line at '~' into six text fields, searches the whole line for the two options
 * and opens the update window with them. Only mode and force reach the window.
 */
#include "update_file_launcher.h"

#include "util/tri_string.h"
#include "zungui/zungui.h"

namespace update {

LauncherRequest ReadLauncherCommandLine(const std::string& commandLine) {
  LauncherRequest request;
  std::vector<CTriString> fields = SplitString(CTriString(commandLine), CTriString("~"));
  std::string* slots[] = {&request.info.u, &request.info.n, &request.info.v,
                          &request.info.s, &request.info.h, &request.info.g};
  for (size_t i = 0; i < std::size(slots) && i < fields.size(); ++i) *slots[i] = fields[i].GetStringA();
  request.mode =
      commandLine.find("/update") != std::string::npos ? ZUNGUI_UPDATE_MODE_UPDATE : ZUNGUI_UPDATE_MODE_FILE;
  request.force = commandLine.find("-forceupdate") != std::string::npos ? 1 : 0;
  return request;
}

rc::Code RunUpdateFileLauncher(const std::string& commandLine) {
  if (commandLine.empty()) return rc::kInvalidData;
  LauncherRequest request = ReadLauncherCommandLine(commandLine);
  GdiInitialize();
  ShowUpdateFileDlg(request.mode, request.force);
  GdiFinalize();
  return rc::kOk;
}

}  // namespace update
