#pragma once
// A TCP relay on 127.0.0.1 between an MQTT client and the real broker that
// can hold back the broker's PUBREL packets and cut every connection: it
// leaves a client with an incoming QoS 2 message acknowledged (PUBREC) but
// never released, as a broker that dies at that moment does.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnvale::testing {

class ReleaseHoldingProxy {
 public:
  // Relays each accepted connection to brokerPort on 127.0.0.1.
  explicit ReleaseHoldingProxy(std::uint16_t brokerPort);
  ~ReleaseHoldingProxy();
  ReleaseHoldingProxy(const ReleaseHoldingProxy&) = delete;
  ReleaseHoldingProxy& operator=(const ReleaseHoldingProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // While on, PUBREL packets from the broker are dropped (and counted).
  void holdReleases(bool on) { holding_.store(on); }
  int heldReleases() const { return held_.load(); }
  // Closes both sides of every open connection; later ones are relayed.
  void cutAll();

 private:
  void acceptLoop();
  void relay(int client);
  static void pumpRaw(int from, int to);
  void pumpBrokerPackets(int from, int to);

  std::uint16_t brokerPort_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> holding_{false};
  std::atomic<int> held_{0};
  std::mutex mu_;
  std::vector<int> open_;             // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace tarnvale::testing
