// Boot load against a responder on the broker: one MQTT connection per
// device, QoS 2 boot notifications, replies matched by UUID. Prints the
// rate and the boot-to-reply latency of what it measured.
//
//   boot_load --devices N (--window K | --rate R) [--duration S] [--warmup S]
//             [--prefix ID] [--host H] [--port P] [--user U] [--pass PW]
//
// --window K: every device keeps K boots open (closed loop, the maximum
// rate); --rate R: R boots per second over all devices (open loop).
#include <mosquitto.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace {

using Clock = std::chrono::steady_clock;

// The duration includes the warm-up: with the defaults of 10 and 1, replies are measured for 9
// seconds. parse() insists that exactly one of window and rate is positive.
struct Options {
  int devices = 20;
  int window = 0;
  double rate = 0;
  double duration = 10;
  double warmup = 1;
  std::string prefix = "load";
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string user;
  std::string pass;
};

struct Device {
  mosquitto* client = nullptr;
  std::string id;
  std::string bootTopic;
  long sent = 0;
  // Starts below the first sequence number, 0, so that a first reply cannot count as out of order.
  long lastReplied = -1;  // sequence number of the newest reply
  int open = 0;
};

struct Outstanding {
  int device;
  long seq;
  Clock::time_point sentAt;
};

// The whole state of a run. It needs no lock: main sends boots and calls pump(), and the library's
// callbacks run inside pump() on the same thread.
struct Load {
  Options opt;
  std::vector<Device> devices;
  std::unordered_map<std::string, Outstanding> outstanding;  // by UUID text
  std::vector<double> latenciesMs;                           // of replies to boots sent after the warm-up
  Clock::time_point measureFrom;
  Clock::time_point measureUntil;
  // A reply whose UUID is not outstanding counts as a duplicate, whether it was answered before or
  // never sent.
  long sent = 0, replies = 0, measuredReplies = 0, duplicates = 0, outOfOrder = 0, subscribed = 0;
  bool sending = true;

  // Unique for each device and sequence number, and always the 36 characters onReply() cuts out:
  // device 3, boot 10 gives 00000003-0000-4000-8000-00000000000a.
  std::string uuidFor(int device, long seq) const {
    return fmt::format("{:08x}-0000-4000-8000-{:012x}", device, seq);
  }

  void sendBoot(int index) {
    Device& d = devices[static_cast<std::size_t>(index)];
    const long seq = d.sent++;
    const std::string uuid = uuidFor(index, seq);
    const std::string payload =
        fmt::format(R"({{"uuid":"{}","timestamp":0,"role":"device","cmd":"dev_boot"}})", uuid);
    // The clock starts before the publish, so the latency includes any time the boot waits in the
    // client's own queue.
    outstanding[uuid] = {index, seq, Clock::now()};
    ++d.open;
    ++sent;
    mosquitto_publish(d.client, nullptr, d.bootTopic.c_str(), static_cast<int>(payload.size()), payload.data(), 2,
                      false);
  }

  // Matches a reply to its boot, updates the counts and, in window mode, sends the device's next
  // boot.
  void onReply(int index, std::string_view payload) {
    const auto at = payload.find("\"uuid\":\"");
    if (at == std::string_view::npos || payload.size() < at + 8 + 36) return;
    const std::string uuid(payload.substr(at + 8, 36));
    const auto it = outstanding.find(uuid);
    if (it == outstanding.end()) {
      ++duplicates;
      return;
    }
    const auto now = Clock::now();
    Device& d = devices[static_cast<std::size_t>(index)];
    // Compared with the highest number answered so far: replies 0, 2, 1 count one out of order, at
    // the 1.
    if (it->second.seq < d.lastReplied) ++outOfOrder;
    d.lastReplied = std::max(d.lastReplied, it->second.seq);
    --d.open;
    ++replies;
    // Both ends must lie in the measured span. A boot sent during the warm-up is left out even if
    // its reply comes later, and so is a reply that arrives during the final drain.
    if (it->second.sentAt >= measureFrom && now <= measureUntil) {
      latenciesMs.push_back(std::chrono::duration<double, std::milli>(now - it->second.sentAt).count());
      ++measuredReplies;
    }
    // Erased before the next send, because inserting into the map can rehash it and invalidate the
    // iterator. It also makes a second reply with this UUID count as a duplicate.
    outstanding.erase(it);
    // One reply opens one boot, which keeps the window at K without a timer.
    if (sending && opt.window > 0) sendBoot(index);
  }
};

// The callbacks are captureless lambdas passed as plain function pointers, so they reach the run
// through this.
Load* gLoad = nullptr;

// The library hands a null user pointer on as the client itself, so the
// index travels one up.
void* userdataFor(int index) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(index) + 1); }
// Undoes userdataFor: index 0 travels as 1 and comes back as 0.
int deviceIndex(void* userdata) { return static_cast<int>(reinterpret_cast<std::intptr_t>(userdata)) - 1; }

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--devices") o.devices = std::atoi(value);
    else if (flag == "--window") o.window = std::atoi(value);
    else if (flag == "--rate") o.rate = std::atof(value);
    else if (flag == "--duration") o.duration = std::atof(value);
    else if (flag == "--warmup") o.warmup = std::atof(value);
    else if (flag == "--prefix") o.prefix = value;
    else if (flag == "--host") o.host = value;
    else if (flag == "--port") o.port = std::atoi(value);
    else if (flag == "--user") o.user = value;
    else if (flag == "--pass") o.pass = value;
    else {
      std::fprintf(stderr, "boot_load: unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  // Equal means that both are set or neither is.
  if ((o.window > 0) == (o.rate > 0)) {
    std::fprintf(stderr, "boot_load: give exactly one of --window and --rate\n");
    std::exit(2);
  }
  return o;
}

// One turn of every connection's network loop.
void pump(Load& load, int timeoutMs) {
  std::vector<pollfd> fds;
  fds.reserve(load.devices.size());
  for (auto& d : load.devices) {
    short events = POLLIN;
    // Asked for only when output is waiting. An idle socket is nearly always writable, and poll
    // would then return at once every time.
    if (mosquitto_want_write(d.client)) events |= POLLOUT;
    fds.push_back({mosquitto_socket(d.client), events, 0});
  }
  ::poll(fds.data(), fds.size(), timeoutMs);
  // Entry i belongs to device i, as both lists are in the same order.
  for (std::size_t i = 0; i < fds.size(); ++i) {
    mosquitto* c = load.devices[i].client;
    if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) mosquitto_loop_read(c, 1);
    // Asked again rather than taken from poll, since the read may have queued handshake packets or
    // a new boot.
    if (mosquitto_want_write(c)) mosquitto_loop_write(c, 1);
    // Handles keepalive, so it has to run even for a connection without traffic.
    mosquitto_loop_misc(c);
  }
}

// Reorders the samples in place, which does not disturb a later call. The rank is rounded down:
// for ten samples and p = 0.99, 0.99 * 9 = 8.91 gives index 8, the second largest.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  Load load;
  load.opt = parse(argc, argv);
  gLoad = &load;
  const Options& o = load.opt;
  mosquitto_lib_init();
  // Sized before any client exists, because the callbacks look devices up by index.
  load.devices.resize(static_cast<std::size_t>(o.devices));
  for (int i = 0; i < o.devices; ++i) {
    Device& d = load.devices[static_cast<std::size_t>(i)];
    d.id = fmt::format("{}{:05d}", o.prefix, i);
    d.bootTopic = "local/devid/" + d.id + "/notify/boot";
    d.client = mosquitto_new(("loadgen-" + d.id).c_str(), true, userdataFor(i));
    mosquitto_int_option(d.client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(d.client, MOSQ_OPT_TCP_NODELAY, 1);
    // A QoS 2 publish keeps its slot until its handshake ends, which may be after the reply has
    // arrived. A window of 5 gets 20 slots and one of 50 gets 52, so there is room beyond the
    // window itself.
    mosquitto_int_option(d.client, MOSQ_OPT_SEND_MAXIMUM, std::max(20, o.window + 2));
    mosquitto_username_pw_set(d.client, o.user.c_str(), o.pass.empty() ? nullptr : o.pass.c_str());
    mosquitto_message_callback_set(d.client, [](mosquitto*, void* ud, const mosquitto_message* m) {
      gLoad->onReply(deviceIndex(ud), std::string_view(static_cast<const char*>(m->payload),
                                                       static_cast<std::size_t>(m->payloadlen)));
    });
    mosquitto_subscribe_callback_set(d.client, [](mosquitto*, void*, int, int, const int*) { ++gLoad->subscribed; });
    mosquitto_connect_callback_set(d.client, [](mosquitto* c, void* ud, int rc) {
      if (rc != 0) {
        std::fprintf(stderr, "boot_load: connect refused: %s\n", mosquitto_connack_string(rc));
        std::exit(1);
      }
      const auto& dev = gLoad->devices[static_cast<std::size_t>(deviceIndex(ud))];
      mosquitto_subscribe(c, nullptr, (dev.bootTopic + "/reply").c_str(), 2);
    });
    // This only starts the MQTT session. The broker's answer, the subscription and its
    // acknowledgement are handled by the pump() calls below.
    if (const int rc = mosquitto_connect(d.client, o.host.c_str(), o.port, 60); rc != MOSQ_ERR_SUCCESS) {
      std::fprintf(stderr, "boot_load: cannot connect: %s\n", mosquitto_strerror(rc));
      return 1;
    }
  }
  // No boot goes out until every reply subscription is acknowledged; a reply sent earlier would be
  // lost and its boot counted as missing.
  const auto setupDeadline = Clock::now() + std::chrono::seconds(30);
  while (load.subscribed < o.devices && Clock::now() < setupDeadline) pump(load, 10);
  if (load.subscribed < o.devices) {
    std::fprintf(stderr, "boot_load: only %ld of %d devices subscribed\n", load.subscribed, o.devices);
    return 1;
  }

  const auto start = Clock::now();
  const auto seconds = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
  load.measureFrom = start + seconds(o.warmup);
  load.measureUntil = start + seconds(o.duration);
  if (o.window > 0) {
    // Each round gives every device one boot, so no device gets its whole window before the others
    // start. From here on onReply() does the sending.
    for (int k = 0; k < o.window; ++k) {
      for (int i = 0; i < o.devices; ++i) load.sendBoot(i);
    }
  }
  int next = 0;
  long paced = 0;
  while (Clock::now() < load.measureUntil) {
    if (o.rate > 0) {
      // Every boot that is due goes out now, then the connections get a turn
      // until the next one is due.
      auto due = start + seconds(static_cast<double>(paced) / o.rate);
      // Due times count from the start, not from the last send, so delays do not add up. At 200
      // boots per second one is due every 5 ms, and after a 20 ms stall the loop sends the overdue
      // ones together.
      while (Clock::now() >= due) {
        load.sendBoot(next);
        next = (next + 1) % o.devices;
        due = start + seconds(static_cast<double>(++paced) / o.rate);
      }
      const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
      // A wait under a millisecond becomes 0, so the loop polls without sleeping rather than
      // oversleep the due time. The limit of 5 ms keeps the end of the run in view.
      pump(load, static_cast<int>(std::clamp<long>(waitMs, 0, 5)));
    } else {
      pump(load, 5);
    }
  }
  // Must come before the drain, or in window mode each reply would open another boot and the map
  // would not empty.
  load.sending = false;
  const auto drainUntil = Clock::now() + std::chrono::seconds(15);
  while (!load.outstanding.empty() && Clock::now() < drainUntil) pump(load, 10);

  const double measured = std::chrono::duration<double>(load.measureUntil - load.measureFrom).count();
  auto& lat = load.latenciesMs;
  const double p50 = percentile(lat, 0.50);
  const double p99 = percentile(lat, 0.99);
  std::printf(
      "boots_per_s=%.0f p50_ms=%.2f p99_ms=%.2f sent=%ld replies=%ld missing=%zu duplicates=%ld out_of_order=%ld\n",
      static_cast<double>(load.measuredReplies) / measured, p50, p99, load.sent, load.replies,
      load.outstanding.size(), load.duplicates, load.outOfOrder);
  for (auto& d : load.devices) {
    mosquitto_disconnect(d.client);
    mosquitto_destroy(d.client);
  }
  // Replies out of order are printed but do not fail the run; missing or duplicate ones do.
  return load.outstanding.empty() && load.duplicates == 0 ? 0 : 1;
}
