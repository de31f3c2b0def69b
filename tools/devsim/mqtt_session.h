#pragma once
// One device's broker connection on libmosquitto, driven by an event loop of
// ours (mosquitto_loop_read/_write/_misc on readiness), never by a thread of
// the library: many sessions share one loop thread.
#include <mosquitto.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::devsim {

class SessionListener {
 public:
  virtual ~SessionListener() = default;
  virtual void onConnected(int connackCode) = 0;
  virtual void onSubscribed() = 0;
  virtual void onMessage(std::string_view topic, std::string_view payload) = 0;
};

// The user name that stands for each device's own id.
inline constexpr std::string_view kOwnAccountUsername = "%u";

struct BrokerAccount {
  std::string host;
  int port = 1883;
  std::string username;
  std::string password;  // empty: none sent
};

class MqttSession {
 public:
  // Once per process, before the first session.
  static void initLibrary();

  // Creates the client. Each client holds a socket pair that the library
  // writes one byte to for every packet it queues (to wake its own loop);
  // only the library's own loop reads it. Created where no other thread
  // opens descriptors, the pair's read end is found here so that our loop
  // can drain it instead of letting it fill up in the kernel.
  MqttSession(const std::string& clientId, SessionListener& listener);
  ~MqttSession();
  MqttSession(const MqttSession&) = delete;
  MqttSession& operator=(const MqttSession&) = delete;

  bool created() const { return mosq_ != nullptr; }

  // Connects the TCP socket and queues CONNECT. MOSQ_ERR_SUCCESS or the error.
  int connect(const BrokerAccount& account, int keepaliveSeconds);
  int socket() const { return mosquitto_socket(mosq_.get()); }
  // The read end of the library's wake-up pair, or -1 when it was not found.
  int wakeFd() const { return wakeFd_; }
  void drainWake() const;

  // On readiness: MOSQ_ERR_SUCCESS, or the error after which the library
  // has closed the socket.
  int readable() { return mosquitto_loop_read(mosq_.get(), 1); }
  int writable() { return mosquitto_loop_write(mosq_.get(), 1); }
  int misc() { return mosquitto_loop_misc(mosq_.get()); }
  bool wantsWrite() { return mosquitto_want_write(mosq_.get()); }

  int publish(const std::string& topic, std::string_view payload, int qos);
  int subscribe(const std::vector<std::string>& filters, int qos);
  void disconnect() { mosquitto_disconnect(mosq_.get()); }

 private:
  struct Destroy {
    void operator()(mosquitto* m) const noexcept { mosquitto_destroy(m); }
  };
  std::unique_ptr<mosquitto, Destroy> mosq_;
  int wakeFd_ = -1;
};

// Descriptors one connected session holds: its socket and the library's
// socket pair.
inline constexpr int kDescriptorsPerSession = 3;

}  // namespace tarnvale::devsim
