/* The interface header must stay usable from C. */
#include "pell/pell_api.h"

#define PELL_NAME_TEXT(name) #name,
static const char* const kNames[] = {PELL_DRIVER_FUNCTIONS(PELL_NAME_TEXT)};

const char* PellNameFromC(int i) {
  return (i >= 0 && i < (int)(sizeof kNames / sizeof kNames[0])) ? kNames[i] : NULL;
}

int PellTableSizeFromC(void) { return (int)sizeof(PellDriverTable); }
