/*
 * Wraps one libmosquitto client so that an outside event loop can drive it. The constructor
 * creates the client, looks for the library's wake-up descriptor and installs callbacks that
 * forward to the SessionListener; connect() then opens the socket and makes it non-blocking. After
 * that the caller's loop does the reading and writing, and the listener is called from within
 * those library calls. The listener must outlive the session, which holds a bare pointer to it.
 */
#include "devsim/mqtt_session.h"
#include "mqtt/library.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <mutex>

namespace tarnvale::devsim {

namespace {

// The lowest descriptor number not in use: the one the next socket gets.
int lowestFreeDescriptor() {
  // POSIX gives out the lowest free number, so opening and closing a file reveals which one comes
  // next. The answer holds only until something else in the process opens a descriptor.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd;
}

// getsockopt fails on a closed descriptor or one that is not a socket, and both count as no.
bool isUnixStreamSocket(int fd) {
  int domain = 0, type = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return false;
  return domain == AF_UNIX && type == SOCK_STREAM;
}

SessionListener& listenerOf(void* obj) { return *static_cast<SessionListener*>(obj); }

}  // namespace

void MqttSession::initLibrary() { mqtt::initMosquittoLibrary(); }

MqttSession::MqttSession(const std::string& clientId, SessionListener& listener) {
  initLibrary();
  // This must come directly before mosquitto_new(), since it predicts the number that the
  // library's first new descriptor will get.
  const int expected = lowestFreeDescriptor();
  mosq_.reset(mosquitto_new(clientId.c_str(), true, &listener));
  if (!mosq_) return;
  // The prediction is checked before use: if the number is not a Unix stream socket, wakeFd_ stays
  // -1. A descriptor that passes is made non-blocking, as drainWake() reads until nothing is left
  // and would otherwise hang there.
  if (expected >= 0 && isUnixStreamSocket(expected)) {
    wakeFd_ = expected;
    ::fcntl(wakeFd_, F_SETFL, ::fcntl(wakeFd_, F_GETFL) | O_NONBLOCK);
  }
  mosquitto_int_option(mosq_.get(), MOSQ_OPT_TCP_NODELAY, 1);
  // The library takes plain C function pointers, so the lambdas capture nothing and find the
  // listener through the user pointer given to mosquitto_new().
  mosquitto_connect_callback_set(mosq_.get(), [](mosquitto*, void* obj, int rc) { listenerOf(obj).onConnected(rc); });
  mosquitto_subscribe_callback_set(mosq_.get(),
                                   [](mosquitto*, void* obj, int, int, const int*) { listenerOf(obj).onSubscribed(); });
  mosquitto_message_callback_set(mosq_.get(), [](mosquitto*, void* obj, const mosquitto_message* m) {
    // The view points into the library's message, which is freed after the callback, so a listener
    // must copy what it wants to keep.
    const std::string_view payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
    listenerOf(obj).onMessage(m->topic, payload);
  });
}

MqttSession::~MqttSession() = default;

// Reads until the pair is empty; with wakeFd_ at -1 the first read fails and the loop ends at
// once.
void MqttSession::drainWake() const {
  std::array<char, 256> buf{};
  while (::read(wakeFd_, buf.data(), buf.size()) > 0) {
  }
}

int MqttSession::connect(const BrokerAccount& account, int keepaliveSeconds) {
  // A null pointer tells the library to leave the field out of CONNECT, which differs from sending
  // an empty string.
  const char* password = account.password.empty() ? nullptr : account.password.c_str();
  const char* username = account.username.empty() ? nullptr : account.username.c_str();
  int rc = mosquitto_username_pw_set(mosq_.get(), username, password);
  if (rc != MOSQ_ERR_SUCCESS) return rc;
  rc = mosquitto_connect(mosq_.get(), account.host.c_str(), account.port, keepaliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) return rc;
  // Our loop waits for readiness; a read or write must never block it.
  const int fd = socket();
  // The descriptor exists only after mosquitto_connect(), so the flag cannot be set earlier.
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return MOSQ_ERR_SUCCESS;
}

int MqttSession::publish(const std::string& topic, std::string_view payload, int qos) {
  return mosquitto_publish(mosq_.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                           false);
}

int MqttSession::subscribe(const std::vector<std::string>& filters, int qos) {
  std::vector<char*> list;
  list.reserve(filters.size());
  // The list borrows the strings' memory, so `filters` must stay unchanged until the subscribe
  // call returns.
  for (const auto& f : filters) list.push_back(const_cast<char*>(f.c_str()));  // read only by the library
  return mosquitto_subscribe_multiple(mosq_.get(), nullptr, static_cast<int>(list.size()), list.data(), qos, 0,
                                      nullptr);
}

}  // namespace tarnvale::devsim
