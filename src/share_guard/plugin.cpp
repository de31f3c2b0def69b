// mosquitto 2.0 plugin (interface version 5) that refuses SUBSCRIBE to a
// shared filter from every account but those named in its option
// `plugin_opt_share_accounts`. Every other check it defers, so the ACL file
// decides as it would without the plugin. The broker calls the exported
// functions; its own functions (mosquitto_*) resolve in the broker process.
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#include <new>
#include <string>
#include <string_view>

#include "share_guard/share_policy.h"

namespace {

using tarnvale::share_guard::SharePolicy;

constexpr std::string_view kAccountsOption = "share_accounts";

struct Guard {
  mosquitto_plugin_id_t* id;
  SharePolicy policy;
};

int onAclCheck(int, void* eventData, void* userdata) {
  const auto* check = static_cast<const mosquitto_evt_acl_check*>(eventData);
  const auto* guard = static_cast<const Guard*>(userdata);
  if (check->access != MOSQ_ACL_SUBSCRIBE || check->topic == nullptr) return MOSQ_ERR_PLUGIN_DEFER;
  const char* username = mosquitto_client_username(check->client);
  if (!guard->policy.refuses(username, check->topic)) return MOSQ_ERR_PLUGIN_DEFER;
  // A device that tries is misconfigured or hostile: worth a line.
  mosquitto_log_printf(MOSQ_LOG_NOTICE, "tarnvale share guard: refused %s to %s", check->topic,
                       username != nullptr ? username : "(no account)");
  return MOSQ_ERR_ACL_DENIED;
}

}  // namespace

int mosquitto_plugin_version(int supported_version_count, const int* supported_versions) {
  for (int i = 0; i < supported_version_count; ++i) {
    if (supported_versions[i] == MOSQ_PLUGIN_VERSION) return MOSQ_PLUGIN_VERSION;
  }
  return -1;
}

int mosquitto_plugin_init(mosquitto_plugin_id_t* identifier, void** userdata, mosquitto_opt* options,
                          int option_count) {
  const char* accounts = nullptr;
  for (int i = 0; i < option_count; ++i) {
    if (std::string_view(options[i].key) == kAccountsOption) {
      accounts = options[i].value;
    } else {
      // A misspelt option would otherwise leave the service's accounts unnamed.
      mosquitto_log_printf(MOSQ_LOG_ERR, "tarnvale share guard: unknown option plugin_opt_%s", options[i].key);
      return MOSQ_ERR_INVAL;
    }
  }
  try {
    auto policy = SharePolicy::parse(accounts != nullptr ? accounts : "");
    if (!policy) {
      // Refusing every shared subscription would leave a shared service deaf.
      mosquitto_log_printf(MOSQ_LOG_ERR,
                           "tarnvale share guard: plugin_opt_share_accounts must name the service's accounts");
      return MOSQ_ERR_INVAL;
    }
    auto* guard = new Guard{identifier, std::move(*policy)};
    if (const int rc = mosquitto_callback_register(identifier, MOSQ_EVT_ACL_CHECK, onAclCheck, nullptr, guard);
        rc != MOSQ_ERR_SUCCESS) {
      delete guard;
      return rc;
    }
    *userdata = guard;
    std::string names;
    for (const auto& a : guard->policy.accounts()) names += (names.empty() ? "" : " ") + a;
    mosquitto_log_printf(MOSQ_LOG_INFO, "tarnvale share guard: shared subscriptions only for %s", names.c_str());
    return MOSQ_ERR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return MOSQ_ERR_NOMEM;
  }
}

int mosquitto_plugin_cleanup(void* userdata, mosquitto_opt*, int) {
  auto* guard = static_cast<Guard*>(userdata);
  if (guard == nullptr) return MOSQ_ERR_SUCCESS;
  mosquitto_callback_unregister(guard->id, MOSQ_EVT_ACL_CHECK, onAclCheck, nullptr);
  delete guard;
  return MOSQ_ERR_SUCCESS;
}
