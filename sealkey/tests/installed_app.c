/* An application built against the installed tree alone (through
 * pkg-config): it calls both libraries it links and checks that every
 * library it reached came from the installed library folder, argv[1]. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kwapi/kwapi.h"
#include "pell/pell_api.h"

/* 0 when `file` is mapped from `folder`; the dispatcher's drivers are loaded
 * by path at run time, the others through the libraries' RUNPATH. */
static int MappedFrom(const char* folder, const char* file) {
  char want[4096];
  char line[8192];
  FILE* maps = fopen("/proc/self/maps", "r");
  int found = 0;
  if (maps == NULL || snprintf(want, sizeof want, "%s/%s\n", folder, file) >= (int)sizeof want) {
    if (maps != NULL) fclose(maps);
    return -1;
  }
  while (!found && fgets(line, sizeof line, maps) != NULL) {
    size_t n = strlen(line);
    size_t w = strlen(want);
    found = n >= w && strcmp(line + n - w, want) == 0 && line[n - w - 1] == ' ';
  }
  fclose(maps);
  if (!found) fprintf(stderr, "%s is not mapped from %s\n", file, folder);
  return found ? 0 : -1;
}

int main(int argc, char** argv) {
  static const char kInvalidArgument[] = "\xB2\xCE\xCA\xFD\xCE\xDE\xD0\xA7\xA1\xA3"; /* GBK */
  uint8_t list[PELL_READER_LIST_BYTES];
  int32_t count = -1;
  const char* text;
  uint32_t listed;
  int failures = 0;

  if (argc != 3) {
    fprintf(stderr, "usage: installed_app LIBRARY_FOLDER WITH_DEKA(0|1)\n");
    return 2;
  }
  text = KW_GetErrorString((int)0xE0170005u);
  if (text == NULL || strcmp(text, kInvalidArgument) != 0) {
    fprintf(stderr, "KW_GetErrorString(0xE0170005) gave the wrong text\n");
    ++failures;
  }
  /* Without any reader the listing fails, through a driver of the folder. */
  listed = GetReaderList(list, &count);
  if (listed == PELL_OK) {
    fprintf(stderr, "GetReaderList found readers where none exist\n");
    ++failures;
  }
  failures += MappedFrom(argv[1], "libKwApi.so") != 0;
  failures += MappedFrom(argv[1], "libPellDll.so") != 0;
  failures += MappedFrom(argv[1], "libTriLog.so") != 0;
  failures += MappedFrom(argv[1], "libPellDll_Decard.so") != 0;
  failures += MappedFrom(argv[1], "libdcreader.so") != 0;
  if (strcmp(argv[2], "1") == 0) failures += MappedFrom(argv[1], "libPellDll_Deka.so") != 0;
  PL_Finalize(0);
  printf("%s\n", failures == 0 ? "installed tree works" : "installed tree broken");
  return failures == 0 ? 0 : 1;
}
