// A TCP relay that holds every packet for a fixed time in each direction:
// a server that far away, on the loopback. Each chunk read is written on
// `delay` after it arrived, in order; the relay adds no other wait.
//
//   delay_relay --listen PORT --to PORT [--delay-us US]     (127.0.0.1 both)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The due time is fixed on arrival, so time spent in the queue is part of the delay and not added
// to it.
struct Chunk {
  Clock::time_point due;
  std::string bytes;  // empty: the sender closed its side
};

// One direction of one connection: a reader stamps chunks, a writer sends
// each when it is due.
class Direction {
 public:
  Direction(int from, int to, Clock::duration delay) : from_(from), to_(to), delay_(delay) {}

  // Reads on the calling thread and writes on a second one, and returns when both are done. The
  // sockets are borrowed; serve() closes them.
  void run() {
    std::thread writer([this] { write(); });
    read();
    writer.join();
  }

 private:
  void read() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(from_, buffer, sizeof buffer, 0);
      // End of stream and a read error both become an empty chunk. It queues behind the data, so
      // the close is delayed too and cannot overtake bytes still waiting.
      Chunk c{Clock::now() + delay_, n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string()};
      {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(c));
      }
      ready_.notify_one();
      if (n <= 0) return;
    }
  }

  void write() {
    for (;;) {
      Chunk c;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        c = std::move(queue_.front());
        queue_.pop_front();
      }
      // Sleeps without the lock, so the reader goes on stamping arrivals. With a delay of 500 us,
      // chunks arriving at 0 and 100 us leave at 500 and 600 us. Due times never decrease, so the
      // front of the queue is the next one due.
      std::this_thread::sleep_until(c.due);
      // Closes only the sending half, and the opposite direction can still deliver its data.
      if (c.bytes.empty()) {
        ::shutdown(to_, SHUT_WR);
        return;
      }
      std::size_t sent = 0;
      // send may accept only part of a chunk.
      while (sent < c.bytes.size()) {
        const ssize_t n = ::send(to_, c.bytes.data() + sent, c.bytes.size() - sent, MSG_NOSIGNAL);
        // The receiver is gone. Shutting down the source's read side wakes a reader blocked in
        // recv, without which run() would wait for it forever.
        if (n <= 0) {
          ::shutdown(from_, SHUT_RD);
          return;
        }
        sent += static_cast<std::size_t>(n);
      }
    }
  }

  int from_;
  int to_;
  Clock::duration delay_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Chunk> queue_;  // guarded by mu_
};

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Without this, Nagle's algorithm could hold back small writes and add a wait of its own to the
// delay.
void noDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Owns the accepted socket and runs on its own detached thread for as long as the connection
// lasts.
void serve(int client, int targetPort, Clock::duration delay) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in to = loopback(targetPort);
  if (::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(client);
    ::close(server);
    return;
  }
  noDelay(client);
  noDelay(server);
  Direction up(client, server, delay);
  Direction down(server, client, delay);
  std::thread upThread([&] { up.run(); });
  down.run();
  // Both directions use both descriptors, so neither may be closed until both have ended.
  upThread.join();
  ::close(client);
  ::close(server);
}

}  // namespace

int main(int argc, char** argv) {
  int listenPort = 0;
  int targetPort = 0;
  // Applied in each direction: the default adds about 1 ms to a round trip.
  long delayUs = 500;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--listen") listenPort = std::atoi(argv[i + 1]);
    if (opt == "--to") targetPort = std::atoi(argv[i + 1]);
    if (opt == "--delay-us") delayUs = std::atol(argv[i + 1]);
  }
  if (listenPort <= 0 || targetPort <= 0) {
    std::fprintf(stderr, "usage: delay_relay --listen PORT --to PORT [--delay-us US]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in at = loopback(listenPort);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 64) != 0) {
    std::perror("delay_relay");
    return 1;
  }
  const auto delay = std::chrono::microseconds(delayUs);
  for (;;) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::thread(serve, client, targetPort, delay).detach();
  }
}
