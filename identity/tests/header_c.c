/* The public header compiles alone as C. */
#include "zundll/zundll.h"

static ZunVersionFn versionFn;
static ZunReaderListFn listFn;
static ZunVerifyPinFn pinFn;
int zundll_header_c_probe(void);
int zundll_header_c_probe(void) { return versionFn == 0 && listFn == 0 && pinFn == 0; }
