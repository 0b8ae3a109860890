/*
 * Converts between the plugin protocol's messages and the SDK's own types. Inbound, the FromProto
 * overloads build on one another, from settings and queries up to whole requests, copying values
 * out of the message. Outbound, EncodeQueryDataResponse writes the protobuf wire bytes by hand as
 * a list of pieces, so that large Arrow frames can be sent from their own memory, while two
 * further functions render responses as JSON text. The hand-written form needs every length before
 * the bytes it covers, so frames are encoded first, then measured, then laid out.
 */
#include "sdk/backend/adapters/convert.h"

#include "core/json_writer.h"
#include "sdk/backend/frame_codec.h"
#include "sdk/data/arrow.h"

namespace tv::backend {

namespace {
// An unset timestamp arrives as 0 and becomes 1970-01-01, not an empty time.
absl::Time FromEpochMS(int64_t ms) { return absl::FromUnixMillis(ms); }

HeaderMap CopyMap(const google::protobuf::Map<std::string, std::string>& m) {
  return HeaderMap(m.begin(), m.end());
}
}  // namespace

User FromProto(const pluginv2::User& u) { return User{u.login(), u.name(), u.email(), u.role()}; }

AppInstanceSettings FromProto(const pluginv2::AppInstanceSettings& s) {
  AppInstanceSettings out;
  out.JSONData = s.jsondata();
  out.DecryptedSecureJSONData = CopyMap(s.decryptedsecurejsondata());
  out.Updated = FromEpochMS(s.lastupdatedms());
  out.APIVersion = s.apiversion();
  return out;
}

// The type is passed in by the caller, which takes it from the enclosing plugin context.
DataSourceInstanceSettings FromProto(const pluginv2::DataSourceInstanceSettings& s,
                                     const std::string& plugin_id) {
  DataSourceInstanceSettings out;
  out.ID = s.id();
  out.UID = s.uid();
  out.Type = plugin_id;
  out.Name = s.name();
  out.URL = s.url();
  out.User = s.user();
  out.Database = s.database();
  out.BasicAuthEnabled = s.basicauthenabled();
  out.BasicAuthUser = s.basicauthuser();
  out.JSONData = s.jsondata();
  out.DecryptedSecureJSONData = CopyMap(s.decryptedsecurejsondata());
  out.Updated = FromEpochMS(s.lastupdatedms());
  out.APIVersion = s.apiversion();
  return out;
}

PluginContext FromProto(const pluginv2::PluginContext& pc) {
  PluginContext out;
  out.OrgID = pc.orgid();
  out.PluginID = pc.pluginid();
  out.PluginVersion = pc.pluginversion();
  out.APIVersion = pc.apiversion();
  // The trailing underscore comes from the protobuf generator, because "namespace" is a C++
  // keyword.
  out.Namespace = pc.namespace_();
  // Reading an absent sub-message would yield one full of defaults, so presence is tested and
  // absent parts stay as PluginContext initialises them.
  if (pc.has_user()) out.User = FromProto(pc.user());
  if (pc.has_appinstancesettings()) out.AppInstanceSettings = FromProto(pc.appinstancesettings());
  if (pc.has_datasourceinstancesettings()) {
    out.DataSourceInstanceSettings = FromProto(pc.datasourceinstancesettings(), pc.pluginid());
  }
  out.TavolinConfig = config::TavolinCfg(
      std::map<std::string, std::string>(pc.tavolinconfig().begin(), pc.tavolinconfig().end()));
  if (!pc.useragent().empty()) {
    auto ua = useragent::UserAgent::Parse(pc.useragent());
    // A user agent that cannot be parsed is dropped without failing the request.
    if (ua.ok()) out.UserAgent = std::move(ua).value();
  }
  return out;
}

TimeRange FromProto(const pluginv2::TimeRange& tr) {
  return TimeRange{FromEpochMS(tr.fromepochms()), FromEpochMS(tr.toepochms())};
}

DataQuery FromProto(const pluginv2::DataQuery& q) {
  DataQuery out;
  out.RefID = q.refid();
  out.QueryType = q.querytype();
  out.MaxDataPoints = q.maxdatapoints();
  out.Interval = absl::Milliseconds(q.intervalms());
  // A query without a time range reads the default message, which gives 0 to 0, both ends at the
  // Unix epoch.
  out.TimeRange = FromProto(q.timerange());
  out.JSON = q.json();
  return out;
}

namespace {
// The plain and the chunked query request are separate message types with the same accessors, so
// one template serves both.
template <typename Req>
QueryDataRequest QueryRequestFromProto(const Req& r) {
  QueryDataRequest out;
  out.PluginContext = FromProto(r.plugincontext());
  out.Headers = CopyMap(r.headers());
  out.Queries.reserve(r.queries_size());
  for (const auto& q : r.queries()) out.Queries.push_back(FromProto(q));
  // The number is cast unchecked, so the enumerators must match the protocol's.
  // EncodeQueryDataResponse refuses a response in a format other than Arrow or JSON.
  out.Format = static_cast<DataFrameFormat>(r.format());
  return out;
}

// Subscribe, publish and run requests share these four fields and all become a
// SubscribeStreamRequest.
template <typename Req>
SubscribeStreamRequest StreamRequestFromProto(const Req& r) {
  SubscribeStreamRequest out;
  out.PluginContext = FromProto(r.plugincontext());
  out.Path = r.path();
  out.Data = r.data();
  out.Headers = CopyMap(r.headers());
  return out;
}
}  // namespace

QueryDataRequest FromProto(const pluginv2::QueryDataRequest& r) { return QueryRequestFromProto(r); }
QueryDataRequest FromProto(const pluginv2::QueryChunkedDataRequest& r) {
  return QueryRequestFromProto(r);
}

CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& r) {
  CheckHealthRequest out;
  out.PluginContext = FromProto(r.plugincontext());
  out.Headers = CopyMap(r.headers());
  return out;
}

CallResourceRequest FromProto(const pluginv2::CallResourceRequest& r) {
  CallResourceRequest out;
  out.PluginContext = FromProto(r.plugincontext());
  out.Path = r.path();
  out.Method = r.method();
  out.URL = r.url();
  out.Body = r.body();
  for (const auto& [k, list] : r.headers()) {
    // A header keeps all its values in order; one with an empty list stays present with no values.
    out.Headers[k] = std::vector<std::string>(list.values().begin(), list.values().end());
  }
  return out;
}

SubscribeStreamRequest FromProto(const pluginv2::SubscribeStreamRequest& r) {
  return StreamRequestFromProto(r);
}
SubscribeStreamRequest FromProto(const pluginv2::PublishStreamRequest& r) {
  return StreamRequestFromProto(r);
}
SubscribeStreamRequest FromProto(const pluginv2::RunStreamRequest& r) {
  return StreamRequestFromProto(r);
}

namespace {

// Protocol buffers' wire form: varints and the key and length of a length-delimited field.
void PutVarint(std::string& out, uint64_t v) {
  // Seven bits go out at a time, lowest first, with the top bit set on all but the last byte: 300
  // gives 0xAC (44 with the top bit), then 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Must agree with PutVarint byte for byte, since lengths are computed from it before anything is
// written: 0 and 127 take 1 byte, 128 and 300 take 2.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// The low three bits hold wire type 2, length-delimited: field 1 gives key 0x0A and field 2 gives
// 0x12.
void PutLengthKey(std::string& out, uint32_t field, uint64_t len) {
  PutVarint(out, (uint64_t{field} << 3) | 2);
  PutVarint(out, len);
}

size_t LengthKeySize(uint32_t field, uint64_t len) {
  return VarintSize((uint64_t{field} << 3) | 2) + VarintSize(len);
}

// Field numbers of the messages written here.
constexpr uint32_t kResponsesField = 1;  // QueryDataResponse.responses (map entries)
// On the wire a protobuf map is a repeated message whose key is field 1 and whose value is field
// 2.
constexpr uint32_t kMapKeyField = 1;
constexpr uint32_t kMapValueField = 2;
constexpr uint32_t kFramesField = 1;  // DataResponse.frames

// The encoded frames of one response, in order, each as its pieces.
Result<std::vector<std::vector<data::Piece>>> EncodeResponseFrames(DataResponse& dr,
                                                                   DataFrameFormat format) {
  std::vector<std::vector<data::Piece>> out(dr.Frames.size());
  if (format == DataFrameFormat::kJSON) {
    if (dr.Frames.empty()) return out;
    auto json = EncodeFrames(dr.Frames, format);
    if (!json.ok()) return json.error();
    for (size_t i = 0; i < json->size(); ++i) out[i].push_back({std::move((*json)[i]), {}, {}});
    return out;
  }
  // A frame that only this response holds leaves it for its pieces, which view its columns in
  // place, so a large result is sent without copying it; one that someone else also holds may
  // change after the call and is copied.
  for (size_t i = 0; i < dr.Frames.size(); ++i) {
    std::shared_ptr<data::Frame>& f = dr.Frames[i];
    // A frame listed twice in one response has a count of 2, so both entries take the copying path
    // and neither loses its data.
    if (f.use_count() == 1) {
      // The frame is given away here, so dr.Frames[i] must not be read afterwards.
      if (Error err = data::MarshalArrowPieces(std::move(f), &out[i])) return err;
      continue;
    }
    data::Piece p;
    if (Error err = data::MarshalArrowTo(*f, &p.owned)) return err;
    out[i].push_back(std::move(p));
  }
  return out;
}

}  // namespace

// Consumes resp: frames that nobody else holds are moved into the pieces, so a response can be
// encoded only once. The pieces, joined in order, form one serialised QueryDataResponse message;
// on an error, no partial result is returned.
Result<std::vector<data::Piece>> EncodeQueryDataResponse(QueryDataResponse& resp,
                                                         DataFrameFormat format) {
  std::vector<data::Piece> pieces;
  std::string small;  // wire bytes gathered between two encoded frames
  for (auto& [ref_id, dr] : resp.Responses) {
    for (const auto& f : dr.Frames) {
      // One null frame fails the whole reply. The loop also sets missing refIds, which must happen
      // before the frames are encoded and possibly given away.
      if (!f) return Error::New("frame can not be nil");
      SetFrameRefIDIfEmpty(*f, ref_id);
    }
    if (format != DataFrameFormat::kArrow && format != DataFrameFormat::kJSON) {
      return Error::New("unsupported data frame format");
    }
    auto frames = EncodeResponseFrames(dr, format);
    if (!frames.ok()) return frames.error();

    // Everything of the response but its frames, in the message's own encoding.
    pluginv2::DataResponse rest;
    rest.set_format(static_cast<pluginv2::DataFrameFormat>(format));
    Status status = dr.Status;
    if (dr.Error) {
      rest.set_error(dr.Error.Text());
      // A status set by the handler wins; the error supplies one only when that status is not
      // valid.
      if (!status.IsValid()) status = StatusFromError(dr.Error);
    }
    if (status.IsValid()) {
      rest.set_status(status.value());
    } else if (status.value() == 0) {
      rest.set_status(200);
    }
    rest.set_errorsource(dr.ErrorSource.Raw());
    // Protobuf fields may come in any order, so these bytes can simply follow the frames.
    const std::string tail = rest.SerializeAsString();

    // One map entry {key: refId, value: DataResponse}; the frames come first in the value.
    std::vector<size_t> frame_lens;
    size_t value_len = tail.size();
    for (const auto& f : *frames) {
      size_t len = 0;
      for (const data::Piece& p : f) len += p.bytes().size();
      frame_lens.push_back(len);
      value_len += LengthKeySize(kFramesField, len) + len;
    }
    // Lengths are summed from the inside out. With refId "A", one frame of 100 bytes and a tail of
    // 5, value_len is 5 + 2 + 100 = 107 and entry_len is 2 + 1 + 2 + 107 = 112.
    const size_t entry_len = LengthKeySize(kMapKeyField, ref_id.size()) + ref_id.size() +
                             LengthKeySize(kMapValueField, value_len) + value_len;
    PutLengthKey(small, kResponsesField, entry_len);
    PutLengthKey(small, kMapKeyField, ref_id.size());
    small += ref_id;
    PutLengthKey(small, kMapValueField, value_len);
    for (size_t i = 0; i < frames->size(); ++i) {
      PutLengthKey(small, kFramesField, frame_lens[i]);
      // The headers gathered so far go out before the frame they announce. For A with one frame
      // and B with none, the pieces are A's headers, A's frame, then A's tail together with all of
      // B.
      pieces.push_back({std::move(small), {}, {}});
      // A moved-from string has unspecified content, so it is cleared before reuse.
      small.clear();
      for (data::Piece& p : (*frames)[i]) pieces.push_back(std::move(p));
    }
    small += tail;
  }
  if (!small.empty()) pieces.push_back({std::move(small), {}, {}});
  return pieces;
}

// Follows the same status rules as the wire encoding, but writes a null frame as JSON null instead
// of failing, and leaves out "frames" when there are none. "errorSource" appears only beside an
// error.
Result<std::string> DataResponseJSON(const DataResponse& resp) {
  JsonWriter w;
  w.BeginObject();
  if (resp.Error) {
    w.Key("error").String(resp.Error.Text());
    w.Key("errorSource").String(resp.ErrorSource.Raw());
  }
  Status status = resp.Status;
  if (resp.Error && !status.IsValid()) status = StatusFromError(resp.Error);
  if (status.IsValid()) {
    w.Key("status").Int(status.value());
  } else if (status.value() == 0) {
    w.Key("status").Int(200);
  }
  if (!resp.Frames.empty()) {
    w.Key("frames").BeginArray();
    for (const auto& f : resp.Frames) {
      if (!f) {
        w.Null();
        continue;
      }
      auto j = EncodeFrameJSON(*f, data::IncludeAll);
      if (!j.ok()) return j.error();
      w.Raw(*j);
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

// An untouched response under "A" gives {"results":{"A":{"status":200}}}. If one response cannot
// be encoded, the whole call fails.
Result<std::string> QueryDataResponseJSON(const QueryDataResponse& resp) {
  JsonWriter w;
  w.BeginObject().Key("results").BeginObject();
  for (const auto& [ref_id, dr] : resp.Responses) {  // std::map: ascending refIds
    auto j = DataResponseJSON(dr);
    if (!j.ok()) return j.error();
    w.Key(ref_id).Raw(*j);
  }
  w.EndObject().EndObject();
  return w.Take();
}

}  // namespace tv::backend
