// Printing a data frame's JSON form as a text table, without knowing the frame model: the
// schema's fields give the columns, the data's values the rows. Times are shown as RFC 3339 in
// UTC (with the nanoseconds the frame lists separately), NaN and infinities as the frame's
// entities say.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tv::host {

// The frame header line ("frame NAME refId=..."), the meta JSON when present, and an aligned
// table with one column per field ("name (type)") and one line per row. Fails with a clear error
// on input that is not a frame JSON object.
Result<std::string> FrameJSONToTable(std::string_view frame_json);

}  // namespace tv::host
