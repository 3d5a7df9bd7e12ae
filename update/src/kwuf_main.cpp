#include <string>

#include "compat/text.h"
#include "core/export_guard.h"
#include "exit_code.h"
#include "update_file_launcher.h"

// The command line is the arguments joined by blanks, as the shell passed
// them in one text on Windows; KwUpdate passes it as one argument.
int main(int argc, char** argv) {
  return update::ReportResult(guard::Run([&] {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
      if (i > 1) commandLine += ' ';
      commandLine += argv[i];
    }
    return update::RunUpdateFileLauncher(compat::Utf8ToGbk(commandLine));
  }));
}
