/*
 * Supplies the settings taken from build options, splitting the recipient option into a list once,
 * on first use.
 */
#include "config/builtin.h"

#include "config/build_options.h"

namespace tarnvale::config {

std::string_view smtpHost() { return TARNVALE_SMTP_HOST_VALUE; }

const std::vector<std::string>& alertRecipients() {
  static const std::vector<std::string> recipients = [] {
    std::vector<std::string> list;
    std::string_view rest = TARNVALE_ALERT_RECIPIENTS_VALUE;
    // A trailing semicolon adds no entry ("a;" gives one), while "a;;b" keeps an empty one in the
    // middle.
    while (!rest.empty()) {
      const auto semicolon = rest.find(';');
      list.emplace_back(rest.substr(0, semicolon));
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
    return list;
  }();
  return recipients;
}

int mqttMaxInflight() { return TARNVALE_MQTT_MAX_INFLIGHT_VALUE; }

}  // namespace tarnvale::config
