/* The public header compiles as C on its own. */
#include "quorzun/quorzun.h"

uint32_t quorzun_header_c_probe(void);
uint32_t quorzun_header_c_probe(void) {
  ZunWrapFn wrap = 0;
  ZunCommandMacFn mac = 0;
  (void)wrap;
  (void)mac;
  return (uint32_t)sizeof(&Quor_WriteFile);
}
