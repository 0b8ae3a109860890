#include "sdk/backend/adapters/convert.h"

#include "core/json_writer.h"
#include "sdk/backend/frame_codec.h"
#include "sdk/data/arrow.h"

namespace tv::backend {

namespace {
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
  out.Namespace = pc.namespace_();
  if (pc.has_user()) out.User = FromProto(pc.user());
  if (pc.has_appinstancesettings()) out.AppInstanceSettings = FromProto(pc.appinstancesettings());
  if (pc.has_datasourceinstancesettings()) {
    out.DataSourceInstanceSettings = FromProto(pc.datasourceinstancesettings(), pc.pluginid());
  }
  out.TavolinConfig = config::TavolinCfg(
      std::map<std::string, std::string>(pc.tavolinconfig().begin(), pc.tavolinconfig().end()));
  if (!pc.useragent().empty()) {
    auto ua = useragent::UserAgent::Parse(pc.useragent());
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
  out.TimeRange = FromProto(q.timerange());
  out.JSON = q.json();
  return out;
}

namespace {
template <typename Req>
QueryDataRequest QueryRequestFromProto(const Req& r) {
  QueryDataRequest out;
  out.PluginContext = FromProto(r.plugincontext());
  out.Headers = CopyMap(r.headers());
  out.Queries.reserve(r.queries_size());
  for (const auto& q : r.queries()) out.Queries.push_back(FromProto(q));
  out.Format = static_cast<DataFrameFormat>(r.format());
  return out;
}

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

Result<pluginv2::QueryDataResponse> ToProto(QueryDataResponse& resp, DataFrameFormat format) {
  pluginv2::QueryDataResponse out;
  auto* responses = out.mutable_responses();
  for (auto& [ref_id, dr] : resp.Responses) {
    pluginv2::DataResponse pr;
    for (const auto& f : dr.Frames) {
      if (!f) return Error::New("frame can not be nil");
      SetFrameRefIDIfEmpty(*f, ref_id);
    }
    if (format != DataFrameFormat::kArrow && format != DataFrameFormat::kJSON) {
      return Error::New("unsupported data frame format");
    }
    pr.set_format(static_cast<pluginv2::DataFrameFormat>(format));
    if (format == DataFrameFormat::kArrow) {
      // Each frame is encoded straight into the response's own bytes field: the Arrow bytes
      // are written once here and copied once more by the serialization to the wire. A frame
      // that only this response holds is consumed as it is encoded and dropped, so a large
      // result never holds its columns and its encoding in full at once.
      pr.mutable_frames()->Reserve(static_cast<int>(dr.Frames.size()));
      for (auto& f : dr.Frames) {
        std::string* bytes = pr.add_frames();
        Error err;
        if (f.use_count() == 1) {
          std::shared_ptr<data::Frame> own = std::move(f);
          err = data::MarshalArrowConsuming(*own, bytes);
        } else {
          err = data::MarshalArrowTo(*f, bytes);
        }
        if (err) return err;
      }
    } else if (!dr.Frames.empty()) {
      auto encoded = EncodeFrames(dr.Frames, format);
      if (!encoded.ok()) return encoded.error();
      for (auto& b : *encoded) pr.add_frames(std::move(b));
    }
    Status status = dr.Status;
    if (dr.Error) {
      pr.set_error(dr.Error.Text());
      if (!status.IsValid()) status = StatusFromError(dr.Error);
    }
    if (status.IsValid()) {
      pr.set_status(status.value());
    } else if (status.value() == 0) {
      pr.set_status(200);
    }
    pr.set_errorsource(dr.ErrorSource.Raw());
    (*responses)[ref_id] = std::move(pr);
  }
  return out;
}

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
