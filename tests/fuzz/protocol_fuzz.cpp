// libFuzzer target for everything where a device's bytes first meet the
// service: the JSON decoding of the five inbound records, the topic parser
// and the UUID parser. The first byte picks the subject, the rest is its
// input. Beyond "no crash", it checks what must always hold: decoded text is
// valid UTF-8 that the encoder writes and the decoder reads back unchanged,
// a parsed UUID formats and parses to itself, a parsed topic builds back.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "logging/logger.h"
#include "protocol/json_check.h"
#include "protocol/marshal.h"
#include "protocol/topic.h"
#include "protocol/unmarshal.h"
#include "protocol/uuid.h"

namespace tarnvale::protocol {
namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Decoded text is valid UTF-8, and its JSON string decodes to itself.
void checkText(const std::string& text) {
  check(isValidUtf8(text));
  const auto encoded = Marshal(text);
  check(!encoded.error && !checkJson(encoded.value));
  PMNnetworkModemRevision modem;
  check(!Unmarshal(R"({"data":{"revisions":[)" + encoded.value + "]}}", modem));
  check(modem.Data && modem.Data->Revisions.size() == 1 && modem.Data->Revisions[0] == text);
}

void checkHead(const Phead& head) {
  checkText(head.Role);
  checkText(head.Cmd);
}

// A decoded content value encodes (it can hold no NaN or infinity) and
// decodes back to an equal value.
void checkContent(const nlohmann::json& content) {
  const auto encoded = MarshalValue(content);
  check(!encoded.error);
  PRconfig config;
  check(!Unmarshal(R"({"data":{"configs":[{"content":)" + encoded.value + "}]}}", config));
  check(config.Data && config.Data->Configs.size() == 1 && config.Data->Configs[0].Content == content);
}

void fuzzRecords(std::uint8_t which, std::string_view payload) {
  switch (which % 5) {
    case 0: {
      PNboot r;
      if (Unmarshal(payload, r)) return;
      checkHead(r);
      if (r.Data) {
        checkText(r.Data->ID);
        for (const auto& v : r.Data->SoftwareVersions) checkText(v.Name), checkText(v.Version);
      }
      return;
    }
    case 1: {
      PRconfig r;
      if (Unmarshal(payload, r)) return;
      checkHead(r);
      if (r.Data) {
        for (const auto& cfg : r.Data->Configs) checkText(cfg.Name), checkContent(cfg.Content);
      }
      return;
    }
    case 2: {
      PNconfigMd5 r;
      if (Unmarshal(payload, r)) return;
      checkHead(r);
      if (r.Data) {
        for (const auto& entry : r.Data->CfgMd5s) checkText(entry.Name), checkText(entry.Md5);
      }
      return;
    }
    case 3: {
      PRconfigMd5 r;
      if (Unmarshal(payload, r)) return;
      checkHead(r);
      if (r.Data) {
        for (const auto& entry : r.Data->CfgMd5s) checkText(entry.Name), checkText(entry.Md5);
      }
      return;
    }
    default: {
      PMNnetworkModemRevision r;
      if (Unmarshal(payload, r)) return;
      checkHead(r);
      if (r.Data) {
        for (const auto& revision : r.Data->Revisions) checkText(revision);
      }
      return;
    }
  }
}

void fuzzTopic(std::string_view topic) {
  const TopicIdentity id = getAreaRoleDevIdFromTopic(topic);
  const auto segments = splitTopic(topic);
  if (segments.size() < 3) {
    check(id.area.empty() && id.role.empty() && id.devId.empty());
    return;
  }
  check(id.area == segments[0] && id.devId == segments[2]);
  const std::string reply = CustomTopic(id.devId, id.role, id.area, TNbootReply);
  if (id.role == "device" || id.role == "aggserv") {
    // Answered on the prefix it spoke on.
    check(reply == std::string(segments[0]) + "/" + std::string(segments[1]) + "/" + std::string(segments[2]) +
                       "/notify/boot/reply");
  }
  check(getAreaRoleDevIdFromTopic(reply).devId == id.devId);
}

void fuzzUuid(std::string_view text) {
  const auto parsed = parseUuid(text);
  if (!parsed.error) {
    const std::string canonical = parsed.value.toString();
    const auto again = parseUuid(canonical);
    check(!again.error && again.value == parsed.value);
    std::string stored = canonical;
    std::erase(stored, '-');
    check(convert2Uuid(stored) == parsed.value);
  }
  (void)convert2Uuid(text);
}

}  // namespace
}  // namespace tarnvale::protocol

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every log line is rendered (trace level) and thrown away.
  auto& logger = tarnvale::logging::processLogger();
  logger.setFd(::open("/dev/null", O_WRONLY));
  logger.setLevel(6);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::uint8_t subject = data[0];
  switch (subject % 7) {
    case 5: tarnvale::protocol::fuzzTopic(input); break;
    case 6: tarnvale::protocol::fuzzUuid(input); break;
    default: tarnvale::protocol::fuzzRecords(subject % 7, input); break;
  }
  return 0;
}
