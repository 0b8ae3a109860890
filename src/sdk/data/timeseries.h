// Time-series layouts of a frame and the reshaping between them: long to wide (one value field per
// series) and long to multi (one frame per series).
//
// Every operation works on its arguments only and is as thread-safe as they are. Failures return
// an error and no (partial) result.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sdk/data/frame.h"

namespace tv::data {

// How gaps are filled when long series are reshaped to wide ones. Any mode number other than
// previous and value behaves as null.
enum FillMode : int {
  FillModePrevious = 0,  // repeat the series' previous value
  FillModeNull = 1,
  FillModeValue = 2,  // use Value, converted to the field's type
};

struct FillMissing {
  FillMode Mode = FillModePrevious;
  double Value = 0;
  friend bool operator==(const FillMissing&, const FillMissing&) = default;
};

// The value to put into field at row index under the fill rule, or nothing (the element keeps
// its zero or null). Mode previous gives a copy of the element at index (nothing for a negative
// index); mode value gives Value converted to the field's kind: integers truncated toward zero
// (saturating outside the kind's range, NaN as 0), float32 rounded, float64 unchanged, as a
// present value in nullable fields, nothing for other kinds; any other mode gives null (nothing
// for a plain field).
std::optional<Value> GetMissing(const FillMissing& fill, const Field& field, int64_t index);

enum TimeSeriesType : int {
  TimeSeriesTypeNot = 0,
  TimeSeriesTypeLong = 1,
  TimeSeriesTypeWide = 2,
};
// "not", "long", "wide".
std::string_view TimeSeriesTypeString(TimeSeriesType t);

// The layout of a frame.
struct TimeSeriesSchema {
  TimeSeriesType Type = TimeSeriesTypeNot;
  size_t TimeIndex = 0;  // the first plain or nullable time field
  bool TimeIsNullable = false;
  std::vector<size_t> ValueIndices;   // neither that time field nor a factor
  std::vector<size_t> FactorIndices;  // string and bool fields: the label columns
};

// Classifies a frame: "not" without fields or without a time field (members then empty); else
// long when there are value and factor fields, wide with value fields only, "not" without value
// fields. Null fields count as value fields.
TimeSeriesSchema GetTimeSeriesSchema(const Frame& frame);

// The default bound of LongToWide: far above any dashboard panel (50 million cells take about
// half a gigabyte as float64 columns with validity), far below what would exhaust the process.
inline constexpr size_t kMaxWideCells = 50'000'000;

// "wide frame too large"
const Error& ErrWideFrameTooLarge();

// Reshapes a long frame into a wide one: one time per distinct time (the times must ascend), one
// value field per value field and factor combination, labelled by the factors. The wide frame
// has the long frame's name and a copy of its metadata with type "timeseries-wide" 0.1; its refId
// is empty. Without a fill rule gaps keep zero or null; with one, value fields are nullable unless
// the mode is value.
//
// The size of the wide frame (times x (1 + series x value fields) cells) is known before anything
// is allocated: when it would pass max_cells, the call fails with an error that matches
// ErrWideFrameTooLarge() (under Is) and names the size, the limit and what to do instead.
Result<std::shared_ptr<Frame>> LongToWide(const Frame& long_frame,
                                          const std::optional<FillMissing>& fill,
                                          size_t max_cells = kMaxWideCells);

// Orders the fields of a wide frame in place: the time field first, then by name, a field
// without labels before one with labels, then by the label values of factor_names in turn (or by
// the labels' text form when no names are given). Stable.
Error SortWideFrameFields(Frame& frame, const std::vector<std::string>& factor_names);

// Splits the first frame of a list (which must carry the type "timeseries-long") into one frame
// per series: value field name and label (string field) values. Each result frame holds the
// series' time and value fields and has type "timeseries-multi" 0.1 and the first frame's refId.
// frames may be null ("frames may not be nil").
Result<Frames> LongToMulti(const Frames* frames);

}  // namespace tv::data
