// The data-frame JSON encoding: a "schema" part (name, refId, meta, fields with types, labels and
// configs) and a "data" part ("values" per field, "entities" for NaN and infinities, "nanos" for
// the sub-millisecond rest of times).
//
// These functions never throw; errors are returned and no bytes.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "sdk/data/frame.h"

namespace tv::data {

// The frame object with the selected parts; any other include value gives "{}".
// Errors: the frame's RowLen error, a JSON error of meta/labels/config, a JSON element that is not
// valid JSON.
Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include);

// Reads one frame object. Errors: "unexpected field: <key>", "fields is nil, malformed key order
// or frame without schema", "unknown field type: <t>", "expected array",
// "expected close array", "cannot parse string", and errors for values that do not fit the
// field's kind.
Result<std::unique_ptr<Frame>> FrameFromJSON(std::string_view json);

}  // namespace tv::data
