/*
 * Starts a program with its input from /dev/null and waits for it to end; both functions return 0
 * or an errno value.
 */
#include "process_start.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace update {

int StartHidden(const std::string& program, const std::string& commandLine, const std::string& folder,
                pid_t* pid) {
  posix_spawn_file_actions_t actions;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) return e;
  int e = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (e == 0) e = posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  if (e == 0) {
    // The command line stays one argument, unsplit, whatever blanks it holds.
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(commandLine.c_str()),
                               nullptr};
    // posix_spawn returns its error instead of setting errno.
    e = posix_spawn(pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  return e;
}

// The child's own exit status is dropped.
int WaitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace update
