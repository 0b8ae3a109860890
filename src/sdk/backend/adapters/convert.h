// Conversion between the wire messages and the in-process request types.
#pragma once

#include <string>
#include <vector>

#include "backend.pb.h"
#include "core/error.h"
#include "sdk/backend/backend.h"
#include "sdk/data/arrow.h"

namespace tv::backend {

User FromProto(const pluginv2::User& u);
AppInstanceSettings FromProto(const pluginv2::AppInstanceSettings& s);
DataSourceInstanceSettings FromProto(const pluginv2::DataSourceInstanceSettings& s,
                                     const std::string& plugin_id);
PluginContext FromProto(const pluginv2::PluginContext& pc);
TimeRange FromProto(const pluginv2::TimeRange& tr);
DataQuery FromProto(const pluginv2::DataQuery& q);
QueryDataRequest FromProto(const pluginv2::QueryDataRequest& r);
QueryDataRequest FromProto(const pluginv2::QueryChunkedDataRequest& r);
CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& r);
CallResourceRequest FromProto(const pluginv2::CallResourceRequest& r);
SubscribeStreamRequest FromProto(const pluginv2::SubscribeStreamRequest& r);
SubscribeStreamRequest FromProto(const pluginv2::PublishStreamRequest& r);
SubscribeStreamRequest FromProto(const pluginv2::RunStreamRequest& r);

// Encodes a query response for the wire in the given frame format: the protocol buffers
// encoding of pluginv2.QueryDataResponse, as pieces whose concatenation is the message. The
// encoded frames are pieces of their own, so that a large frame reaches the transport without
// another copy. Frames without a refId get the response's refId (the handler's frames are
// changed). In the Arrow format, a frame that only resp holds moves from resp (its slot left
// empty) into the pieces, which view its column storage in place (data::MarshalArrowPieces).
// Fails the whole call on a missing frame, an unsupported format or an encoding error.
Result<std::vector<data::Piece>> EncodeQueryDataResponse(QueryDataResponse& resp,
                                                         DataFrameFormat format);

// The JSON form of a query response: {"results": {refId: response JSON}} with refIds in order.
Result<std::string> QueryDataResponseJSON(const QueryDataResponse& resp);
Result<std::string> DataResponseJSON(const DataResponse& resp);

}  // namespace tv::backend
