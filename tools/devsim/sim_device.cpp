/*
 * Plays one device: it connects, subscribes, sends boots and reacts to what the service sends
 * back. The session calls back into the object as its listener; onConnected() subscribes,
 * onSubscribed() makes the device Ready, and only then does boot() send. A boot stays in open_
 * until a reply with its uuid arrives, which yields the latency and may set off the reports.
 * Updates and pushes change documents_, so later digests follow them. Counters go to the host's
 * shared FleetStats, and the host also supplies time, ids and delayed calls.
 */
#include "devsim/sim_device.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "devsim/device_messages.h"
#include "model/documents.h"
#include "protocol/timestamp.h"
#include "store/digest.h"

namespace tarnvale::devsim {

namespace {

constexpr int kKeepaliveSeconds = 60;
constexpr std::string_view kAcceptedRevision = "EM06ELAR03A09M4G";
constexpr std::string_view kUnknownRevision = "EM06ELAR99X01M4G";
// What a drifting device reports instead of a real digest.
constexpr std::string_view kStaleDigest = "00000000000000000000000000000000";

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string errorText(int rc) {
  // With this code the cause is in errno, so the function must be called before anything else can
  // overwrite it.
  if (rc == MOSQ_ERR_ERRNO) return std::generic_category().message(errno);
  return mosquitto_strerror(rc);
}

}  // namespace

SimDevice::SimDevice(int slot, DeviceProfile profile, const Options& options, DeviceHost& host)
    : slot_(slot),
      profile_(std::move(profile)),
      options_(options),
      host_(host),
      session_("devsim-" + profile_.devId, *this) {
  const auto docs = initialDocuments(profile_);
  // Names and texts are paired by index, so initialDocuments() must return them in the order of
  // kDocumentNames. These are the only names the device will ever hold.
  for (std::size_t i = 0; i < docs.size(); ++i) documents_.emplace(model::kDocumentNames[i], docs[i]);
}

void SimDevice::startConnect(const BrokerAccount& account) {
  connectStartedUs_ = host_.nowUs();
  if (!session_.created()) {
    fail("cannot create a client");
    return;
  }
  // "%u": each device on an account of its own, named by its id, as a
  // broker that binds devices to their topics has them.
  BrokerAccount own = account;
  // `own` is a copy because the account passed in is shared, and the placeholder must be replaced
  // for this device alone.
  if (own.username == kOwnAccountUsername) own.username = profile_.devId;
  const int rc = session_.connect(own, kKeepaliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    fail(errorText(rc));
    return;
  }
  state_ = State::Connecting;
  host_.touched(slot_);
}

// The outcome depends on the state before the failure. A Ready device was already reported as
// settled, so it only moves from devices to disconnects; one still starting is reported as failed;
// a repeated failure changes nothing.
void SimDevice::fail(const std::string& why) {
  const State was = state_;
  state_ = State::Failed;
  if (was == State::Ready) {
    FleetStats& s = host_.stats();
    ++s.disconnects;
    if (s.devices > 0) --s.devices;
    return;
  }
  if (was != State::Failed) host_.settled(slot_, false, why);
}

// An accepted connection is not enough to be Ready: boots wait for the subscription, as a reply
// sent before it would be lost.
void SimDevice::onConnected(int connackCode) {
  if (connackCode != 0) {
    fail(mosquitto_connack_string(connackCode));
    return;
  }
  const std::string prefix = profile_.topicPrefix();
  // The '+' level matches any file key, which filePushKey() later takes from the topic.
  const int rc = session_.subscribe(
      {prefix + "/notify/boot/reply", prefix + "/cmd/config/update", prefix + "/cmd/file/+/content"}, 2);
  if (rc != MOSQ_ERR_SUCCESS) {
    fail(errorText(rc));
    return;
  }
  host_.touched(slot_);
}

void SimDevice::onSubscribed() {
  // Ignores a confirmation that arrives in any other state, so the device is counted and settled
  // once and a failed one is not revived.
  if (state_ != State::Connecting) return;
  state_ = State::Ready;
  ++host_.stats().devices;
  host_.settled(slot_, true, {});
}

bool SimDevice::boot() {
  if (state_ != State::Ready) return false;
  currentBoot_ = host_.newUuid();
  const std::uint64_t now = host_.nowUs();
  const std::int64_t stamp = protocol::currentTimestamp(systemClock());
  // The boot is recorded only after the library took the message; otherwise it would stay open and
  // count as missing.
  if (!publish("/notify/boot", bootPayload(profile_, currentBoot_, stamp), 2)) return false;
  open_.push_back({currentBoot_, now});
  ++boots_;
  FleetStats& s = host_.stats();
  ++s.sent;
  if (s.firstSentUs == 0) s.firstSentUs = now;
  return true;
}

void SimDevice::onMessage(std::string_view topic, std::string_view payload) {
  if (endsWith(topic, "/notify/boot/reply")) {
    onBootReply(payload);
  } else if (endsWith(topic, "/cmd/config/update")) {
    onConfigUpdate(payload);
  } else if (endsWith(topic, "/content")) {
    onFilePush(topic, payload);
  }
}

void SimDevice::onBootReply(std::string_view payload) {
  FleetStats& s = host_.stats();
  const auto reply = parseBootReply(payload);
  if (!reply) {
    ++s.malformed;
    return;
  }
  // Matching goes by uuid, and a matched boot is removed, so a second reply to it finds nothing
  // and counts as a duplicate.
  const auto it = std::find_if(open_.begin(), open_.end(), [&](const OpenBoot& b) { return b.uuid == reply->uuid; });
  if (it == open_.end()) {
    ++s.duplicates;
    return;
  }
  // open_ is in sending order. With A, B and C open, a reply to B counts as out of order; a reply
  // to A after that does not, because A is first.
  if (it != open_.begin()) ++s.outOfOrder;
  const std::uint64_t now = host_.nowUs();
  // The send time must be read before the erase below, which invalidates the iterator.
  s.latency.add(now - it->sentUs);
  open_.erase(it);
  ++s.replies;
  s.lastReplyUs = std::max(s.lastReplyUs, now);
  // The lower bound is needed because the code is signed and a negative one would become a huge
  // index.
  if (reply->code >= 0 && reply->code < static_cast<std::int64_t>(s.codes.size())) {
    ++s.codes[static_cast<std::size_t>(reply->code)];
  } else {
    ++s.otherCodes;
  }
  if (!options_.bootsOnly) reportAfterBoot(reply->code);
  host_.answered(slot_);
}

void SimDevice::reportAfterBoot(std::int64_t code) {
  FleetStats& s = host_.stats();
  const std::int64_t now = protocol::currentTimestamp(systemClock());
  // Configuration and digests are reported only after codes 0 and 1, while the modem report
  // further down follows any code.
  if (code == 0 || code == 1) {
    std::vector<NamedText> docs(documents_.begin(), documents_.end());
    publish("/report/config", configReportPayload(profile_, currentBoot_, now, docs), 1);
    ++s.reports;

    std::vector<NamedText> digests;
    for (const auto& [name, text] : documents_) digests.emplace_back(name, store::md5Hex(text));
    if (profile_.drift) {
      for (auto& [name, digest] : digests) {
        // Only this one document drifts; the other digests are computed from the texts the device
        // holds.
        if (name == "kelnet.json") digest = kStaleDigest;
      }
    }
    publish("/notify/config/md5", digestPayload(profile_, currentBoot_, now, digests), 1);
    ++s.digests;

    // A drifting device runs a stale copy of one policy file, in turn.
    const std::size_t staleFile = boots_ % kPolicyFiles.size();
    for (std::size_t i = 0; i < kPolicyFiles.size(); ++i) {
      const auto& [key, name] = kPolicyFiles[i];
      // The index moves on with each boot: with three files, boot counts 1, 2 and 3 would make
      // files 1, 2 and 0 stale.
      const std::string digest = profile_.drift && i == staleFile ? std::string(kStaleDigest) : digestOf(name);
      publish("/report/file/" + std::string(key) + "/md5", digest, 1);
      ++s.digests;
    }
  }
  if (profile_.role == "device") {
    std::vector<std::string> revisions{std::string(kAcceptedRevision)};
    // The unknown revision is sent in addition to the accepted one, so such a device reports two.
    if (profile_.unknownModem) revisions.emplace_back(kUnknownRevision);
    publish("/notify/network/modem/revision", modemRevisionPayload(profile_, currentBoot_, now, revisions), 1);
    ++s.modems;
  }
}

void SimDevice::onConfigUpdate(std::string_view payload) {
  FleetStats& s = host_.stats();
  const auto docs = parseConfigUpdate(payload);
  if (!docs) {
    ++s.malformed;
    return;
  }
  ++s.updates;
  for (const auto& [name, text] : *docs) {
    // Names the device does not hold are skipped, so an update changes texts but never adds a
    // document.
    if (auto it = documents_.find(name); it != documents_.end()) it->second = text;
  }
}

void SimDevice::onFilePush(std::string_view topic, std::string_view payload) {
  FleetStats& s = host_.stats();
  const std::string key = filePushKey(topic);
  const auto content = parseFilePush(payload);
  if (key.empty() || !content) {
    ++s.malformed;
    return;
  }
  ++s.pushes;
  // The content is stored even when the device will not acknowledge it, so its next digest shows
  // the new file either way.
  if (auto it = documents_.find(key + ".json"); it != documents_.end()) it->second = *content;
  if (profile_.noAck) return;
  // The delay is in milliseconds and the host's clock in microseconds: 200 becomes 200000.
  const std::uint64_t at = host_.nowUs() + static_cast<std::uint64_t>(options_.ackDelayMs) * 1000;
  // The digest is computed now, so a later push of the same file cannot change what this one
  // acknowledges. The call holds `this`, so the device must still exist when it runs.
  host_.schedule(at, [this, key, digest = store::md5Hex(*content)] {
    // The connection may have been lost during the delay.
    if (state_ != State::Ready) return;
    publish("/cmd/file/" + key + "/content/md5", digest, 2);
    ++host_.stats().acks;
  });
}

// Tells the host about the session after each attempt, successful or not, so callers need not do
// it themselves.
bool SimDevice::publish(const std::string& suffix, std::string_view payload, int qos) {
  const int rc = session_.publish(profile_.topicPrefix() + suffix, payload, qos);
  host_.touched(slot_);
  return rc == MOSQ_ERR_SUCCESS;
}

std::string SimDevice::digestOf(std::string_view name) const {
  const auto it = documents_.find(name);
  // A name without a document gives the digest of empty text rather than an error.
  return store::md5Hex(it == documents_.end() ? std::string_view() : std::string_view(it->second));
}

}  // namespace tarnvale::devsim
