#include "mqtt/paho_tsan.h"

namespace tarnvale::mqtt {

void linkPahoTsanSuppressions() {}

}  // namespace tarnvale::mqtt

#if defined(__SANITIZE_THREAD__)
// The distribution's Paho C++ library is not built with ThreadSanitizer: the
// atomic reference counts with which it releases tokens and received
// messages on its own threads are invisible to the sanitizer, which then
// reports the release as racing with our earlier use of the same object.
// Only those library functions are named here; races in our own code, also
// on the library's threads, are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:mqtt::async_client::remove_token\n"
         "race:mqtt::async_client::on_message_arrived\n"
         "race:mqtt::token::on_success\n"
         "race:mqtt::token::on_failure\n"
         "race:mqtt::delivery_token::~delivery_token\n"
         "race:_Sp_counted_ptr_inplace<mqtt::message\n";
}
#endif
