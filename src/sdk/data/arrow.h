// The Arrow IPC file encoding of frames.
//
// One frame becomes one self-contained Arrow IPC file ("ARROW1" magic, schema message, at most
// one record batch, footer), little-endian, 8-byte aligned, uncompressed, without dictionaries.
// Schema metadata: "meta" (only with frame metadata), "name", "refId". Field metadata: "config"
// (only with a config), "labels" (only with labels), "tstype". Types: integers and floats as
// themselves, string as Utf8, bool as Bool, time as Timestamp(ns, no zone), JSON as Binary, enum
// as UInt16; nullable types give nullable fields with validity bitmaps.
//
// These functions never throw; every failure is returned as an error and nothing is written.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "sdk/data/frame.h"

namespace tv::data {

// Errors: the frame's RowLen error (unchanged); a JSON error of the metadata, labels or config;
// a time outside the range of int64 nanoseconds; a text or JSON column over 2 GiB.
Result<std::string> MarshalArrow(const Frame& frame);

// The same, written into *out (replacing its contents; its memory is reused), so that a caller
// can encode straight into the buffer that is sent. On error *out is left empty.
Error MarshalArrowTo(const Frame& frame, std::string* out);

// The same for a frame that is not needed afterwards: each column's storage is freed, and its
// memory handed back, as soon as the column is written, so a large result does not hold its
// columns and its encoding in full at once. The frame keeps its fields, names and metadata, but
// every field is left empty, also when the encoding fails.
Error MarshalArrowConsuming(Frame& frame, std::string* out);

// One file per frame, in order. Errors: "frame can not be nil", or the first frame's error.
Result<std::vector<std::string>> MarshalArrow(const Frames& frames);

}  // namespace tv::data
