/*
 * Checks how the backend types cross the plugin protocol: header maps, status codes, error
 * sources, the conversion of protobuf requests, and the encoding of query responses and data
 * frames. Encoded responses come out as a list of byte pieces; the tests join them and let the
 * generated protobuf classes parse the result, so lengths and tags are judged by a second
 * implementation. Frame ownership runs through the encoding tests: a frame held only by its
 * response is given up when encoded as Arrow, so a test that needs it afterwards keeps its own
 * pointer or marshals it first.
 */
#include "sdk/backend/backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "sdk/backend/adapters/adapters.h"
#include "sdk/backend/adapters/convert.h"
#include "sdk/data/arrow.h"
#include "sdk/data/frame_json.h"

namespace tv::backend {
namespace {

// The wire response as the host reads it: the encoded pieces joined and parsed by protocol
// buffers. A parse that leaves bytes unaccounted for (a wrong length) fails.
Result<pluginv2::QueryDataResponse> Wire(QueryDataResponse& resp, DataFrameFormat format) {
  // The response is passed by mutable reference because encoding changes it: unset frame refIds
  // are filled in and frames without another holder can be released. Calling this twice on one
  // response works only while its frames are still there.
  auto pieces = EncodeQueryDataResponse(resp, format);
  if (!pieces.ok()) return pieces.error();
  std::string joined;
  for (const data::Piece& p : *pieces) joined += p.bytes();
  pluginv2::QueryDataResponse out;
  // ByteSizeLong is computed anew from the parsed fields. A singular field written twice or a
  // length padded with extra bytes would be accepted by the parser, but then the two sizes differ.
  if (!out.ParseFromString(joined) || out.ByteSizeLong() != joined.size()) {
    return Error::New("the encoded response does not parse as the message");
  }
  return out;
}

Error Refused() {
  // The errno travels as a payload beside the text, and StatusFromError reads it to answer 502.
  // Several tests below use this error without setting a status and expect that number.
  return Error::New("connect: connection refused").WithPayload(SysErrnoPayload{ECONNREFUSED});
}

TEST(HeadersTest, MapFormKeepsForwardedAndWellKnownHeadersOnly) {
  // One entry for each rule: the "http_" prefix is stripped, Authorization is kept under its plain
  // name, and "other" is dropped, which leaves two headers.
  HeaderMap m = {{"http_X-Foo", "1"}, {"Authorization", "Bearer t"}, {"other", "x"}};
  HttpHeader h = GetHTTPHeaders(m);
  EXPECT_EQ(h.map().size(), 2u);
  EXPECT_EQ(h.Get("x-foo"), "1");
  EXPECT_EQ(h.Get("Authorization"), "Bearer t");
  SetHTTPHeader(&m, "X-Bar", "2");
  EXPECT_EQ(m["http_X-Bar"], "2");
  // Deleting works on either stored form and ignores case: "x-bar" removes the prefixed key
  // "http_X-Bar", and "authorization" below removes the key that has no prefix.
  DeleteHTTPHeader(&m, "x-bar");
  EXPECT_EQ(m.count("http_X-Bar"), 0u);
  DeleteHTTPHeader(&m, "authorization");
  EXPECT_EQ(m.count("Authorization"), 0u);
}

TEST(HeadersTest, ResourceFormCanonicalisesOnRead) {
  CallResourceRequest r;
  // The key is put into the map directly in lower case, so the getter can find it under
  // "Content-Type" only by comparing names without regard to case. Of two values the first is
  // returned.
  r.Headers["content-type"] = {"a", "b"};
  EXPECT_EQ(r.GetHTTPHeader("Content-Type"), "a");
  r.SetHTTPHeader("x-new", "v");
  EXPECT_EQ(r.Headers["x-new"], std::vector<std::string>{"v"});
  r.DeleteHTTPHeader("CONTENT-TYPE");
  EXPECT_EQ(r.Headers.count("content-type"), 0u);
}

TEST(StatusTest, GuessedFromTheErrorChain) {
  struct Case {
    Error err;
    int want;
  } cases[] = {
      {Error::New("plain"), 500},
      {Wrap(Error::New("slow").WithPayload(TimeoutPayload{}), "query"), 504},
      {Wrap(Wrap(Refused(), "dial"), "query"), 502},
      {Error::New("denied").WithPayload(PermissionPayload{}), 401},
  };
  // The payload is looked for through the whole chain, so the refused connection is found under
  // two wraps. An error without a known payload falls back to 500.
  for (const auto& c : cases) EXPECT_EQ(StatusFromError(c.err).value(), c.want) << c.err.Text();
  EXPECT_EQ(Status(404).String(), "Not Found");
  // 299 has no standard reason phrase; the text then is that of 500 and not an empty string.
  EXPECT_EQ(Status(299).String(), "Internal Server Error");
}

TEST(EncodeTest, StatusRulesOfTheWireResponse) {
  QueryDataResponse resp;
  // Neither status nor error is set here, which the wire shows as 200.
  resp.Responses["ok"] = DataResponse{};
  DataResponse odd;
  // A status that was set but is no HTTP code is not replaced by 200 or 500: it goes out as 0.
  odd.Status = 42;
  resp.Responses["odd"] = odd;
  DataResponse refused;
  // Status is left unset on purpose, so the encoder has to derive 502 from the errno payload.
  refused.Error = Refused();
  refused.ErrorSource = ErrorSource::Downstream();
  resp.Responses["refused"] = refused;
  auto wire = Wire(resp, DataFrameFormat::kJSON);
  ASSERT_TRUE(wire.ok()) << wire.error().Text();
  const auto& r = wire->responses();
  EXPECT_EQ(r.at("ok").status(), 200);
  EXPECT_EQ(r.at("ok").format(), pluginv2::JSON);
  EXPECT_EQ(r.at("odd").status(), 0);
  EXPECT_EQ(r.at("refused").status(), 502);
  EXPECT_EQ(r.at("refused").error(), "connect: connection refused");
  EXPECT_EQ(r.at("refused").errorsource(), "downstream");
  // A format value outside the enum must give an error. The response can be encoded a second time
  // here because it holds no frames.
  EXPECT_FALSE(Wire(resp, static_cast<DataFrameFormat>(7)).ok());
}

TEST(EncodeTest, JSONFormOrdersRefIdsAndGuessesStatus) {
  QueryDataResponse resp;
  DataResponse b;
  b.Error = Refused();
  // B is inserted before A, yet A comes first in the expected text. B also shows that errorSource
  // is written, even when empty, once there is an error, while A has the status alone.
  resp.Responses["B"] = b;
  resp.Responses["A"] = DataResponse{};
  auto j = QueryDataResponseJSON(resp);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j,
            R"({"results":{"A":{"status":200},"B":{"error":"connect: connection refused",)"
            R"("errorSource":"","status":502}}})");
}

TEST(EnrichTest, DownstreamAndPluginErrorsCarryErrorInfo) {
  struct Case {
    Error err;
    std::string want_source;  // empty: no detail
  } cases[] = {
      {DownstreamError(Error::New("bad sql")), "downstream"},
      {PluginError(Error::New("bug")), "plugin"},
      {Wrap(ContextCanceled(), "query"), "downstream"},
      {Error::New("plain"), ""},
  };
  for (const auto& c : cases) {
    grpc::Status st = EnrichedStatus(c.err);
    // The gRPC code is UNKNOWN whatever the source is, so a receiver can learn the source only
    // from the details.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), c.err.Text());
    if (c.want_source.empty()) {
      // Without a known source no detail bytes are written at all, so there is nothing to unpack
      // and the rest of the loop body is skipped.
      EXPECT_TRUE(st.error_details().empty());
      continue;
    }
    // The details are two layers deep: the bytes are a serialized google.rpc.Status, whose single
    // Any entry has to be unpacked as ErrorInfo before its metadata can be read.
    google::rpc::Status details;
    ASSERT_TRUE(details.ParseFromString(st.error_details()));
    ASSERT_EQ(details.details_size(), 1);
    google::rpc::ErrorInfo info;
    ASSERT_TRUE(details.details(0).UnpackTo(&info));
    EXPECT_EQ(info.metadata().at("errorSource"), c.want_source);
  }
}

TEST(ConvertTest, PluginContextFromWire) {
  pluginv2::PluginContext pc;
  pc.set_orgid(3);
  pc.set_pluginid("my-plugin");
  pc.set_useragent("Tavolin/10.4.0-pre (linux; amd64)");
  (*pc.mutable_tavolinconfig())[""] = "";
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(7);
  ds->set_uid("u");
  ds->set_lastupdatedms(1500);
  (*ds->mutable_decryptedsecurejsondata())["k"] = "v";
  PluginContext out = FromProto(pc);
  EXPECT_EQ(out.OrgID, 3);
  // User and app settings were not set on the message. They must come out as absent, not as
  // objects full of default values.
  EXPECT_FALSE(out.User.has_value());
  EXPECT_FALSE(out.AppInstanceSettings.has_value());
  ASSERT_TRUE(out.DataSourceInstanceSettings.has_value());
  // No type was set on the data source settings; it is taken from the plugin id of the surrounding
  // context.
  EXPECT_EQ(out.DataSourceInstanceSettings->Type, "my-plugin");
  EXPECT_EQ(out.DataSourceInstanceSettings->Updated, absl::FromUnixMillis(1500));
  EXPECT_EQ(out.DataSourceInstanceSettings->DecryptedSecureJSONData.at("k"), "v");
  EXPECT_EQ(out.TavolinConfig.Config().count(""), 1u);
  ASSERT_TRUE(out.UserAgent.has_value());
  EXPECT_EQ(out.UserAgent->TavolinVersion(), "10.4.0-pre");

  // A version of two parts, "10.4", does not parse as a user agent. The conversion still succeeds
  // and only leaves UserAgent empty.
  pc.set_useragent("Tavolin/10.4 (linux; amd64)");
  EXPECT_FALSE(FromProto(pc).UserAgent.has_value());
}

TEST(ConvertTest, QueryFromWire) {
  pluginv2::DataQuery q;
  q.set_refid("A");
  q.set_intervalms(1500);
  q.mutable_timerange()->set_fromepochms(1000);
  q.mutable_timerange()->set_toepochms(61000);
  DataQuery out = FromProto(q);
  EXPECT_EQ(out.Interval, absl::Milliseconds(1500));
  // The range is 61000 - 1000 = 60000 ms, which is one minute.
  EXPECT_EQ(out.TimeRange.Duration(), absl::Minutes(1));
}

TEST(ErrorSourceTest, HolderAndClassification) {
  // The context carries a holder that can be changed in place. That is why WithSource below
  // returns only an error and the same ctx shows the new source afterwards.
  Context ctx = WithErrorSourceHolder(Context::Background(), ErrorSource::Plugin());
  EXPECT_EQ(ErrorSourceFromContext(ctx).String(), "plugin");
  EXPECT_FALSE(WithSource(ctx, ErrorSource::Downstream()));
  EXPECT_EQ(ErrorSourceFromContext(ctx).String(), "downstream");
  // Without a holder there is nowhere to store the source, so writing fails, while reading the
  // same kind of context quietly answers "plugin".
  EXPECT_EQ(WithSource(Context::Background(), ErrorSource::Plugin()).Text(),
            "the provided context does not have a status source");
  EXPECT_EQ(ErrorSourceFromContext(Context::Background()).String(), "plugin");

  Error d = DownstreamError(Error::New("x"));
  // Is matches on the source and not on the text: "x" under a wrap equals another downstream error
  // that says "other", but the same text with the plugin source does not match.
  EXPECT_TRUE(Is(Wrap(d, "w"), DownstreamError(Error::New("other"))));
  EXPECT_FALSE(Is(d, PluginError(Error::New("x"))));
  EXPECT_TRUE(IsDownstreamError(Wrap(d, "w")));
  EXPECT_TRUE(IsDownstreamError(DeadlineExceeded()));
  EXPECT_FALSE(IsDownstreamError(PluginError(Error::New("x"))));
  // 1 is CANCELLED among the gRPC status codes.
  EXPECT_TRUE(IsCancelledError(Error::New("c").WithPayload(GrpcCodePayload{1})));
  EXPECT_EQ(ErrorSource("bogus").String(), "plugin");
  DataResponse r = ErrorResponseWithErrorSource(Wrap(d, "w"));
  EXPECT_EQ(r.ErrorSource.Raw(), "downstream");
  // The helper copies the source found under the wrap but sets no status. The value 0 means unset,
  // and the encoder then guesses a status from the error.
  EXPECT_EQ(r.Status.value(), 0);
}

}  // namespace
}  // namespace tv::backend

namespace tv::backend {
namespace {

// Each call builds a new frame, so the caller decides whether the frame has one holder or several.
// The encoding tests below depend on that count.
std::shared_ptr<data::Frame> SmallFrame() {
  auto f = std::make_shared<data::Frame>("f");
  f->fields.push_back(data::NewField("v", std::nullopt, std::vector<int64_t>{1, 2}));
  return f;
}

TEST(ChunkedWriterTest, JSONSchemaOnlyInTheFirstChunkOfAFrame) {
  std::vector<pluginv2::QueryChunkedDataResponse> sent;
  GrpcChunkedWriter w(DataFrameFormat::kJSON, [&](const pluginv2::QueryChunkedDataResponse& m) {
    // The message is only lent to the callback by reference, so it is copied to be looked at after
    // the writes.
    sent.push_back(m);
    return true;
  });
  Context ctx = Context::Background();
  ASSERT_FALSE(w.WriteFrame(ctx, "A", "f1", SmallFrame()));
  ASSERT_FALSE(w.WriteFrame(ctx, "A", "f1", SmallFrame()));
  // The writer tells frames apart by their id and not by their content: the second "f1" leaves the
  // schema out, and "f2" with equal columns gets it again.
  ASSERT_FALSE(w.WriteFrame(ctx, "A", "f2", SmallFrame()));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].frame().find("\"schema\""), std::string::npos);
  EXPECT_EQ(sent[1].frame().find("\"schema\""), std::string::npos);
  EXPECT_NE(sent[2].frame().find("\"schema\""), std::string::npos);
  EXPECT_EQ(sent[0].status(), 200);
  EXPECT_EQ(sent[0].refid(), "A");
  EXPECT_EQ(w.WriteFrame(ctx, "", "f", SmallFrame()).Text(), "missing refID identifier");
  EXPECT_EQ(w.WriteFrame(ctx, "A", "", SmallFrame()).Text(), "missing frame identifier");
  // An error belongs to a refId and needs no frame id. The given status 400 is sent as it is and
  // not guessed from the error.
  ASSERT_FALSE(w.WriteError(ctx, "B", 400, Error::New("bad")));
  EXPECT_EQ(sent.back().error(), "bad");
  EXPECT_EQ(sent.back().status(), 400);
}

TEST(EncodeTest, FramesGetTheRefIdAndArrowBytes) {
  QueryDataResponse resp;
  DataResponse dr;
  auto frame = SmallFrame();
  dr.Frames.push_back(frame);
  resp.Responses["A"] = dr;
  auto wire = Wire(resp, DataFrameFormat::kArrow);
  ASSERT_TRUE(wire.ok()) << wire.error().Text();
  // The refId is written into the shared frame object itself, so it is visible through the pointer
  // held here.
  EXPECT_EQ(frame->ref_id, "A");
  const auto& frames = wire->responses().at("A").frames();
  ASSERT_EQ(frames.size(), 1);
  // ARROW1 is the magic string that opens the Arrow IPC file format.
  EXPECT_EQ(frames[0].substr(0, 6), "ARROW1");
  // A frame that only the response holds is consumed by its encoding: same bytes, and the
  // response lets go of it.
  QueryDataResponse sole;
  sole.Responses["C"].Frames.push_back(SmallFrame());
  auto sole_wire = Wire(sole, DataFrameFormat::kArrow);
  ASSERT_TRUE(sole_wire.ok()) << sole_wire.error().Text();
  // The expected bytes need the refId set by hand, because the encoder fills in "C" before it
  // marshals the frame.
  auto same = SmallFrame();
  same->ref_id = "C";
  EXPECT_EQ(sole_wire->responses().at("C").frames(0), *data::MarshalArrow(*same));
  // The slot stays in the list with a null pointer, so the number of frames does not change but
  // the response cannot be encoded again.
  EXPECT_EQ(sole.Responses["C"].Frames.at(0), nullptr);
  EXPECT_EQ(frame->fields.at(0)->Len(), 2u) << "a frame held elsewhere is left whole";

  // A large sole frame goes to gRPC as views of its columns: the byte buffer holds the frame
  // until gRPC lets go of the last slice.
  auto large = std::make_shared<data::Frame>("large");
  large->ref_id = "D";
  large->fields.push_back(data::NewField("v", std::nullopt, std::vector<int64_t>(100'000, 7)));
  // A weak pointer watches the frame's lifetime without counting as a holder. Together with the
  // move below it leaves the response as the sole owner, which the encoder needs to see to take
  // the frame over.
  std::weak_ptr<data::Frame> alive = large;
  QueryDataResponse big;
  big.Responses["D"].Frames.push_back(std::move(large));
  // This has to come before the encoding, which takes the frame out of the response. The refId was
  // already set above, so both marshal the same content.
  auto want = data::MarshalArrow(*big.Responses["D"].Frames[0]);
  auto pieces = EncodeQueryDataResponse(big, DataFrameFormat::kArrow);
  ASSERT_TRUE(pieces.ok()) << pieces.error().Text();
  {
    // The pieces are moved in so that they do not keep the frame alive on their own. The block
    // then ends the life of the buffer and of the dumped slices, the last things that refer to the
    // columns.
    grpc::ByteBuffer buffer = PiecesToByteBuffer(std::move(*pieces));
    EXPECT_FALSE(alive.expired());
    std::vector<grpc::Slice> slices;
    ASSERT_TRUE(buffer.Dump(&slices).ok());
    std::string joined;
    for (const grpc::Slice& sl : slices)
      joined.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    pluginv2::QueryDataResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(joined));
    EXPECT_TRUE(parsed.responses().at("D").frames(0) == *want);
  }
  EXPECT_TRUE(alive.expired());

  // The null frame must surface as an error from the encoder and not be dereferenced.
  resp.Responses["B"].Frames.push_back(nullptr);
  EXPECT_EQ(Wire(resp, DataFrameFormat::kArrow).error().Text(), "frame can not be nil");
}

TEST(EncodeTest, LargeFramesAreWholePiecesOfAMessageTheHostParses) {
  // Frames around the lengths where a length takes another byte (127/128, 16383/16384 bytes of
  // JSON), refIds empty and longer than 127 bytes, several frames in one response.
  auto frame_of = [](size_t rows) {
    auto f = std::make_shared<data::Frame>("f");
    std::vector<int64_t> v(rows, 7);
    f->fields.push_back(data::NewField("v", std::nullopt, v));
    return f;
  };
  // 200 is above 127, so the length of this key takes two bytes in protobuf's varint form.
  const std::string long_ref(200, 'r');
  QueryDataResponse resp;
  std::vector<std::shared_ptr<data::Frame>> kept;  // held here too, so not consumed
  for (size_t rows : {1, 30, 2000, 20000}) kept.push_back(frame_of(rows));
  // kept[0] is listed under two refIds, so one response encodes the same frame object twice.
  resp.Responses[""].Frames = {kept[0], kept[1]};
  resp.Responses[long_ref].Frames = {kept[2], kept[3], kept[0]};
  resp.Responses["E"].Error = Refused();

  for (DataFrameFormat format : {DataFrameFormat::kArrow, DataFrameFormat::kJSON}) {
    // The copy shares the frame pointers. Together with the list of kept frames this gives each
    // frame several holders, so it survives both the encoding here and the second one inside Wire.
    QueryDataResponse copy = resp;
    auto pieces = EncodeQueryDataResponse(copy, format);
    ASSERT_TRUE(pieces.ok()) << pieces.error().Text();
    auto wire = Wire(copy, format);
    ASSERT_TRUE(wire.ok()) << wire.error().Text();
    ASSERT_EQ(wire->responses().size(), 3u);
    for (const auto& [ref, dr] : resp.Responses) {
      SCOPED_TRACE(ref.substr(0, 8));
      const pluginv2::DataResponse& got = wire->responses().at(ref);
      // The cast compares plain numbers: the SDK's format enum must keep the same values as the
      // protobuf enum.
      EXPECT_EQ(got.format(), static_cast<pluginv2::DataFrameFormat>(format));
      EXPECT_EQ(got.status(), dr.Error ? 502 : 200);
      EXPECT_EQ(got.error(), dr.Error ? dr.Error.Text() : "");
      ASSERT_EQ(got.frames_size(), static_cast<int>(dr.Frames.size()));
      for (size_t i = 0; i < dr.Frames.size(); ++i) {
        // The expected bytes come from marshalling each frame alone, after the encoding has filled
        // in its refId.
        auto want = format == DataFrameFormat::kArrow
                        ? data::MarshalArrow(*dr.Frames[i])
                        : data::FrameToJSON(*dr.Frames[i], data::IncludeAll);
        ASSERT_TRUE(want.ok());
        EXPECT_EQ(got.frames(static_cast<int>(i)), *want);
        // Each frame is a piece of its own, not copied into the message's other bytes.
        EXPECT_NE(std::find_if(pieces->begin(), pieces->end(),
                               [&](const data::Piece& p) { return p.bytes() == *want; }),
                  pieces->end());
      }
    }
    // The byte buffer handed to gRPC holds the same bytes.
    std::string joined;
    for (const data::Piece& p : *pieces) joined += p.bytes();
    std::vector<grpc::Slice> slices;
    ASSERT_TRUE(PiecesToByteBuffer(*pieces).Dump(&slices).ok());
    std::string dumped;
    for (const grpc::Slice& sl : slices) {
      dumped.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    }
    EXPECT_EQ(dumped, joined);
  }
}

}  // namespace
}  // namespace tv::backend
