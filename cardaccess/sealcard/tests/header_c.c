/* The public header compiles as C on its own. */
#include "quorseal/quorseal.h"

#ifdef WINAPI
#error the header must not define WINAPI in its callers
#endif
#ifdef CALLBACK
#error the header must not define CALLBACK in its callers
#endif

uint32_t quorseal_header_c_probe(void);
uint32_t quorseal_header_c_probe(void) {
  QuorProgressFn progress = 0;
  QuorReloadMacFn mac = 0;
  (void)progress;
  (void)mac;
  return (uint32_t)sizeof(&Quor_WriteFile);
}
