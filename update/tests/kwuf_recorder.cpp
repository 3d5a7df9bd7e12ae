// Writes its working folder and every argument, each followed by a NUL byte,
// to the file named by KWUF_RECORD, and what standard input holds after them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* path = std::getenv("KWUF_RECORD");
  if (path == nullptr) return 2;
  char cwd[4096] = {};
  if (getcwd(cwd, sizeof cwd) == nullptr) return 3;
  std::string out = std::string(cwd) + '\0';
  for (int i = 1; i < argc; ++i) out += std::string(argv[i]) + '\0';
  char c = 0;
  out += read(STDIN_FILENO, &c, 1) > 0 ? "stdin:data" : "stdin:empty";
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return 4;
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
  return 0;
}
