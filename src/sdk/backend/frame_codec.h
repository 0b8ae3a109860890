// Frame encodings used by the host protocol: Arrow IPC files or data-frame JSON.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "sdk/backend/backend.h"

namespace tv::backend {

// One encoded byte string per frame, in the given format.
Result<std::vector<std::string>> EncodeFrames(const data::Frames& frames, DataFrameFormat format);
Result<std::string> EncodeFrameArrow(const data::Frame& frame);
Result<std::string> EncodeFrameJSON(const data::Frame& frame, data::FrameInclude include);
// Sets the frame's refId when it has none.
void SetFrameRefIDIfEmpty(data::Frame& frame, const std::string& ref_id);

}  // namespace tv::backend
