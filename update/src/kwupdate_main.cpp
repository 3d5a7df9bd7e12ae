/*
 * Runs the update check on the arguments after the program name and reports its result.
 */
#include <string>
#include <vector>

#include "core/export_guard.h"
#include "exit_code.h"
#include "update_check.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return update::ReportResult(guard::Run([&] { return update::RunUpdateCheck(args); }));
}
