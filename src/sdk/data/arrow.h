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

#include <memory>
#include <string>
#include <string_view>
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

// A run of bytes of an encoding: a string of its own, or (with keep set) a view of memory that
// keep holds.
struct Piece {
  std::string owned;
  std::string_view view;
  std::shared_ptr<const void> keep;

  std::string_view bytes() const { return keep ? view : std::string_view(owned); }
};

// The same encoding as pieces whose concatenation is MarshalArrow's bytes, appended to *out, for
// a frame that nobody changes while the pieces live: each large buffer of its columns (values,
// times, texts and their offsets, where the column already holds them in Arrow's layout) is a
// view of the column's storage, and every view holds the frame, so a large result reaches the
// transport without a copy. On error nothing is appended.
Error MarshalArrowPieces(std::shared_ptr<const Frame> frame, std::vector<Piece>* out);

// One file per frame, in order. Errors: "frame can not be nil", or the first frame's error.
Result<std::vector<std::string>> MarshalArrow(const Frames& frames);

}  // namespace tv::data
