/*
 * Turns data frames into the byte strings the host protocol carries, handing the work to the Arrow
 * and JSON encoders of sdk/data.
 */
#include "sdk/backend/frame_codec.h"

#include "sdk/data/arrow.h"
#include "sdk/data/frame_json.h"

namespace tv::backend {

Result<std::vector<std::string>> EncodeFrames(const data::Frames& frames, DataFrameFormat format) {
  if (format == DataFrameFormat::kArrow) return data::MarshalArrow(frames);
  if (format != DataFrameFormat::kJSON) return Error::New("unsupported data frame format");
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const auto& f : frames) {
    // A null entry or a failed encoding ends the whole call with an error; frames already encoded
    // are dropped, so the caller does not get a partial list.
    if (!f) return Error::New("frame can not be nil");
    auto j = data::FrameToJSON(*f, data::IncludeAll);
    if (!j.ok()) return j.error();
    out.push_back(std::move(j).value());
  }
  return out;
}

Result<std::string> EncodeFrameArrow(const data::Frame& frame) { return data::MarshalArrow(frame); }

Result<std::string> EncodeFrameJSON(const data::Frame& frame, data::FrameInclude include) {
  return data::FrameToJSON(frame, include);
}

void SetFrameRefIDIfEmpty(data::Frame& frame, const std::string& ref_id) {
  if (frame.ref_id.empty()) frame.ref_id = ref_id;
}

}  // namespace tv::backend
