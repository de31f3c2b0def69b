#include "protocol/unmarshal.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/equal_fold.h"
#include "logging/go_quote.h"
#include "logging/logger.h"
#include "protocol/json_check.h"
#include "protocol/json_cursor.h"
#include "protocol/record_format.h"
#include "protocol/uuid.h"

namespace tarnvale::protocol {
namespace {

class Decoder;

// One JSON key of a record and how its value is decoded. A decode function
// returns false only when decoding must stop at once (a bad UUID).
template <class T>
struct Field {
  std::string_view key;
  bool (*decode)(Decoder&, T&);
};

// Decodes one record from text that checkJson has accepted. A value of the
// wrong kind is skipped and remembered (the first one is the error);
// decoding goes on, so that a bad UUID later in the message, which stops
// decoding at once, is the error reported.
class Decoder {
 public:
  Decoder(std::string_view text, std::string_view recordName) : cursor_(text), recordName_(recordName) {}

  MaybeError result() const { return stopped_ ? stopped_ : mismatch_; }

  bool text(std::string& out) {
    const JsonKind kind = cursor_.peek();
    if (kind == JsonKind::String) {
      cursor_.readString(out);
    } else if (kind == JsonKind::Null) {
      cursor_.readLiteral();  // leaves the text as it is
    } else {
      skipMismatch(kind, "string");
    }
    return true;
  }

  bool integer(std::int64_t& out) {
    const JsonKind kind = cursor_.peek();
    if (kind == JsonKind::Number) {
      // Only an integer in range: no fraction, no exponent.
      const std::string_view number = cursor_.readNumber();
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (ec == std::errc() && end == number.data() + number.size()) {
        out = value;
      } else {
        mismatch(fmt::format("number {}", number), "int64");
      }
    } else if (kind == JsonKind::Null) {
      cursor_.readLiteral();
    } else {
      skipMismatch(kind, "int64");
    }
    return true;
  }

  bool uuid(Uuid& out) {
    const JsonKind kind = cursor_.peek();
    if (kind == JsonKind::String) {
      cursor_.readString(scratch_);
      auto parsed = parseUuid(scratch_);
      if (parsed.error) {
        stopped_ = std::move(parsed.error);
        return false;
      }
      out = parsed.value;
    } else if (kind == JsonKind::Null) {
      cursor_.readLiteral();  // stays as it is: all zero in a new record
    } else {
      skipMismatch(kind, "Uuid");
    }
    return true;
  }

  bool content(nlohmann::json& out) {
    auto read = cursor_.readValue();
    if (!read.outOfRange.empty()) mismatch(fmt::format("number {}", read.outOfRange), "double");
    out = std::move(read.value);
    return true;
  }

  // A JSON object into a record; null leaves the record as it is.
  template <class T, std::size_t N>
  bool object(T& out, const Field<T> (&fields)[N], std::string_view typeName) {
    const JsonKind kind = cursor_.peek();
    if (kind == JsonKind::Null) {
      cursor_.readLiteral();
      return true;
    }
    if (kind != JsonKind::Object) {
      skipMismatch(kind, typeName);
      return true;
    }
    cursor_.enter();
    while (cursor_.next()) {
      cursor_.readKey(key_);
      const Field<T>* field = find(fields, key_);
      if (!field) {
        cursor_.skipValue();
        continue;
      }
      path_.push_back(field->key);
      const bool more = field->decode(*this, out);
      path_.pop_back();
      if (!more) return false;
    }
    return true;
  }

  // A JSON array into a list; null empties the list. Elements already in
  // the list are decoded into, as a repeated key does.
  template <class E>
  bool list(std::vector<E>& out, bool (*element)(Decoder&, E&), std::string_view typeName) {
    const JsonKind kind = cursor_.peek();
    if (kind == JsonKind::Null) {
      cursor_.readLiteral();
      out.clear();
      return true;
    }
    if (kind != JsonKind::Array) {
      skipMismatch(kind, typeName);
      return true;
    }
    cursor_.enter();
    std::size_t count = 0;
    // Once a value of the wrong kind has made the record an error, the
    // elements are still decoded (a bad UUID further on is the error told)
    // but no longer kept: a huge array of wrong elements from a device
    // costs one element of memory, not one per element.
    E discarded{};
    while (cursor_.next()) {
      if (mismatch_) {
        discarded = E{};
        if (!element(*this, discarded)) return false;
        continue;
      }
      if (count == out.size()) out.emplace_back();
      if (!element(*this, out[count])) return false;
      ++count;
    }
    out.resize(count);
    return true;
  }

  // "data": null empties the reference; an object fills a new payload record
  // (or the one a repeated "data" key made).
  template <class P>
  bool payload(std::optional<P>& out, bool (*decode)(Decoder&, P&)) {
    if (cursor_.peek() == JsonKind::Null) {
      cursor_.readLiteral();
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return decode(*this, *out);
  }

 private:
  template <class T, std::size_t N>
  static const Field<T>* find(const Field<T> (&fields)[N], std::string_view key) {
    for (const auto& field : fields) {
      if (field.key == key) return &field;
    }
    for (const auto& field : fields) {
      if (equalFold(key, field.key)) return &field;
    }
    return nullptr;
  }

  void mismatch(std::string_view value, std::string_view type) {
    if (mismatch_) return;
    const std::string target = path_.empty()
                                   ? fmt::format("value of type {}", type)
                                   : fmt::format("field {}.{} of type {}", recordName_, fmt::join(path_, "."), type);
    mismatch_ = Error(fmt::format("json: cannot unmarshal {} into {}", value, target));
  }
  void skipMismatch(JsonKind kind, std::string_view type) {
    mismatch(kindName(kind), type);
    cursor_.skipValue();
  }

  JsonCursor cursor_;
  std::string_view recordName_;
  std::vector<std::string_view> path_;  // keys from the record down to the value being decoded
  std::string key_;
  std::string scratch_;
  MaybeError mismatch_;
  MaybeError stopped_;
};

bool decodeSoftwareVersion(Decoder& d, SoftwareVersion& v) {
  static constexpr Field<SoftwareVersion> kFields[] = {
      {"name", [](Decoder& dd, SoftwareVersion& vv) { return dd.text(vv.Name); }},
      {"version", [](Decoder& dd, SoftwareVersion& vv) { return dd.text(vv.Version); }},
  };
  return d.object(v, kFields, "SoftwareVersion");
}

bool decodeCfg(Decoder& d, Cfg& v) {
  static constexpr Field<Cfg> kFields[] = {
      {"name", [](Decoder& dd, Cfg& vv) { return dd.text(vv.Name); }},
      {"content", [](Decoder& dd, Cfg& vv) { return dd.content(vv.Content); }},
  };
  return d.object(v, kFields, "Cfg");
}

bool decodeCfgMd5(Decoder& d, CfgMd5& v) {
  static constexpr Field<CfgMd5> kFields[] = {
      {"name", [](Decoder& dd, CfgMd5& vv) { return dd.text(vv.Name); }},
      {"md5", [](Decoder& dd, CfgMd5& vv) { return dd.text(vv.Md5); }},
  };
  return d.object(v, kFields, "CfgMd5");
}

bool decodeText(Decoder& d, std::string& v) { return d.text(v); }

bool decodePNdataBoot(Decoder& d, PNdataBoot& v) {
  static constexpr Field<PNdataBoot> kFields[] = {
      {"id", [](Decoder& dd, PNdataBoot& vv) { return dd.text(vv.ID); }},
      {"sw_versions",
       [](Decoder& dd, PNdataBoot& vv) {
         return dd.list(vv.SoftwareVersions, decodeSoftwareVersion, "[]SoftwareVersion");
       }},
  };
  return d.object(v, kFields, "PNdataBoot");
}

bool decodePRdataConfig(Decoder& d, PRdataConfig& v) {
  static constexpr Field<PRdataConfig> kFields[] = {
      {"configs", [](Decoder& dd, PRdataConfig& vv) { return dd.list(vv.Configs, decodeCfg, "[]Cfg"); }},
  };
  return d.object(v, kFields, "PRdataConfig");
}

template <class Data>
bool decodeCfgMd5s(Decoder& d, Data& v) {
  static constexpr Field<Data> kFields[] = {
      {"cfgmd5s", [](Decoder& dd, Data& vv) { return dd.list(vv.CfgMd5s, decodeCfgMd5, "[]CfgMd5"); }},
  };
  return d.object(v, kFields, std::is_same_v<Data, PNdataConfigMd5> ? "PNdataConfigMd5" : "PRdataConfigMd5");
}

bool decodePMNdataNetworkModemRevision(Decoder& d, PMNdataNetworkModemRevision& v) {
  static constexpr Field<PMNdataNetworkModemRevision> kFields[] = {
      {"revisions",
       [](Decoder& dd, PMNdataNetworkModemRevision& vv) { return dd.list(vv.Revisions, decodeText, "[]string"); }},
  };
  return d.object(v, kFields, "PMNdataNetworkModemRevision");
}

// Names used in error texts.
template <class R>
constexpr std::string_view kRecordName = "";
template <>
constexpr std::string_view kRecordName<PNboot> = "PNboot";
template <>
constexpr std::string_view kRecordName<PRconfig> = "PRconfig";
template <>
constexpr std::string_view kRecordName<PNconfigMd5> = "PNconfigMd5";
template <>
constexpr std::string_view kRecordName<PRconfigMd5> = "PRconfigMd5";
template <>
constexpr std::string_view kRecordName<PMNnetworkModemRevision> = "PMNnetworkModemRevision";

// The header fields at the top level, then "data" with the record's payload.
template <class R, class P, bool (*DecodePayload)(Decoder&, P&)>
bool decodeRecord(Decoder& d, R& r) {
  static constexpr Field<R> kFields[] = {
      {"uuid", [](Decoder& dd, R& rr) { return dd.uuid(rr.Uuid); }},
      {"timestamp", [](Decoder& dd, R& rr) { return dd.integer(rr.Timestamp); }},
      {"role", [](Decoder& dd, R& rr) { return dd.text(rr.Role); }},
      {"cmd", [](Decoder& dd, R& rr) { return dd.text(rr.Cmd); }},
      {"data", [](Decoder& dd, R& rr) { return dd.payload(rr.Data, DecodePayload); }},
  };
  return d.object(r, kFields, kRecordName<R>);
}

template <class R, class P, bool (*DecodePayload)(Decoder&, P&)>
MaybeError decodeMessage(std::string_view payload, R& record) {
  if (auto err = checkJson(payload)) return err;
  Decoder decoder(payload, kRecordName<R>);
  decodeRecord<R, P, DecodePayload>(decoder, record);
  return decoder.result();
}

MaybeError decode(std::string_view payload, PNboot& r) {
  return decodeMessage<PNboot, PNdataBoot, decodePNdataBoot>(payload, r);
}
MaybeError decode(std::string_view payload, PRconfig& r) {
  return decodeMessage<PRconfig, PRdataConfig, decodePRdataConfig>(payload, r);
}
MaybeError decode(std::string_view payload, PNconfigMd5& r) {
  return decodeMessage<PNconfigMd5, PNdataConfigMd5, decodeCfgMd5s<PNdataConfigMd5>>(payload, r);
}
MaybeError decode(std::string_view payload, PRconfigMd5& r) {
  return decodeMessage<PRconfigMd5, PRdataConfigMd5, decodeCfgMd5s<PRdataConfigMd5>>(payload, r);
}
MaybeError decode(std::string_view payload, PMNnetworkModemRevision& r) {
  return decodeMessage<PMNnetworkModemRevision, PMNdataNetworkModemRevision, decodePMNdataNetworkModemRevision>(payload,
                                                                                                                r);
}

}  // namespace

// The decode wrapper; named Unmarshal so that its log lines carry that
// function name.
namespace wrapper {
template <class R>
MaybeError Unmarshal(std::string_view payload, R& record) {
  TV_TRACE("{}", logging::goQuote(payload));
  MaybeError err = decode(payload, record);
  if (err) {
    TV_ERROR("{}", err->text());
    return err;
  }
  TV_DEBUG("{}", formatRecord(record));
  return std::nullopt;
}
}  // namespace wrapper

MaybeError Unmarshal(std::string_view payload, PNboot& record) { return wrapper::Unmarshal(payload, record); }
MaybeError Unmarshal(std::string_view payload, PRconfig& record) { return wrapper::Unmarshal(payload, record); }
MaybeError Unmarshal(std::string_view payload, PNconfigMd5& record) { return wrapper::Unmarshal(payload, record); }
MaybeError Unmarshal(std::string_view payload, PRconfigMd5& record) { return wrapper::Unmarshal(payload, record); }
MaybeError Unmarshal(std::string_view payload, PMNnetworkModemRevision& record) {
  return wrapper::Unmarshal(payload, record);
}

}  // namespace tarnvale::protocol
