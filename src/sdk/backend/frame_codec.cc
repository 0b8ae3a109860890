#include "sdk/backend/frame_codec.h"

namespace tv::backend {

// Frames are encoded by the data-frame layer; until it is linked in, any frame is an error.
Result<std::vector<std::string>> EncodeFrames(const data::Frames& frames, DataFrameFormat format) {
  if (frames.empty()) return std::vector<std::string>{};
  return Error::New("frame encoding is not available in this build");
}

Result<std::string> EncodeFrameArrow(const data::Frame&) {
  return Error::New("frame encoding is not available in this build");
}

Result<std::string> EncodeFrameJSON(const data::Frame&, FrameJSONInclude) {
  return Error::New("frame encoding is not available in this build");
}

void SetFrameRefIDIfEmpty(data::Frame&, const std::string&) {}

}  // namespace tv::backend
