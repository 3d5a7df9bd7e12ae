/* The public header compiles alone as C. */
#include "zundll/zundll.h"

/* Static storage starts these pointers at null, so the probe returns 1; naming each callback type
   makes a C compiler check it. */
static ZunVersionFn versionFn;
static ZunReaderListFn listFn;
static ZunVerifyPinFn pinFn;
static ZunHashFn hashFn;
static ZunSignFn signFn;
static ZunDeviceChangeFn deviceFn;
static ZunCancelFn cancelFn;
int zundll_header_c_probe(void);
int zundll_header_c_probe(void) {
  return versionFn == 0 && listFn == 0 && pinFn == 0 && hashFn == 0 && signFn == 0 && deviceFn == 0 &&
         cancelFn == 0;
}
