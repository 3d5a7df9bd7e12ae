// The smart-card service check of the standard-reader flows: the card-access
// layer's service start (pcscd; the starter beside the host program), logged
// as this library logs.
#include "cardaccess/service.h"
#include "kwcore/kwlog.h"
#include "kwflows/card_ops.h"

namespace kw {

uint32_t ConfirmSmartCardServiceOK(cardaccess::pcsc::Api& api) {
  rc::Code r = cardaccess::StartSmartCardService(api);
  if (r != rc::kOk) KW_LOG_ERROR("StartService", "ConfirmSmartCardServiceOK", r);
  return r;
}

uint32_t ConfirmSmartCardServiceOK() { return ConfirmSmartCardServiceOK(cardaccess::pcsc::SystemApi()); }

}  // namespace kw
