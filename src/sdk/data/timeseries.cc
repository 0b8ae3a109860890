/*
 * Sorts a frame's fields into time, factor and value columns, and reshapes a long frame into one
 * wide frame or into a list of single-series frames. LongToWide reads the rows twice: the first
 * pass checks the times, numbers the series and measures the result, the second fills the columns
 * with gap values from GetMissing, and SortWideFrameFields then orders the fields. LongToMulti
 * picks its columns by a rule of its own and does not ask for ascending times. The two reshaping
 * functions leave their input as it is, while SortWideFrameFields changes its frame in place.
 */
#include "sdk/data/timeseries.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace tv::data {
namespace {

constexpr FrameTypeVersion kVersion01{0, 1};

// Decides the label columns for GetTimeSeriesSchema and so for LongToWide. LongToMulti does not
// use it: there a bool field is a value.
bool IsFactorType(FieldType t) {
  return t == FieldTypeString || t == FieldTypeNullableString || t == FieldTypeBool ||
         t == FieldTypeNullableBool;
}

// Truncates toward zero into an integer kind, saturating outside its range (NaN gives 0).
template <typename I>
I TruncateTo(double v) {
  // NaN fails both range tests below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  double t = std::trunc(v);
  // The bounds as doubles: min is exact (a power of two or 0); max + 1 is a power of two.
  constexpr double kLo = static_cast<double>(std::numeric_limits<I>::min());
  // Halving first keeps max + 1 from overflowing I: for int8_t, 127 / 2 + 1 = 64, doubled to 128.
  // For uint8_t the bound is 256, so 300.7 truncates to 300 and gives 255.
  constexpr double kHiExclusive = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
  if (t < kLo) return std::numeric_limits<I>::min();
  if (t >= kHiExclusive) return std::numeric_limits<I>::max();
  return static_cast<I>(t);
}

// The fill value for mode value converted to a field type, or nothing for kinds without a
// numeric conversion.
std::optional<Value> ConvertFillValue(double v, FieldType t) {
  switch (t) {
// The plain case yields a T and the nullable case an optional T, so the value's alternative
// matches the column's element type.
#define TV_FILL_INT(T, Name)        \
  case FieldType##Name:             \
    return Value(TruncateTo<T>(v)); \
  case FieldTypeNullable##Name:     \
    return Value(std::optional<T>(TruncateTo<T>(v)));
    TV_FILL_INT(int8_t, Int8)
    TV_FILL_INT(int16_t, Int16)
    TV_FILL_INT(int32_t, Int32)
    TV_FILL_INT(int64_t, Int64)
    TV_FILL_INT(uint8_t, Uint8)
    TV_FILL_INT(uint16_t, Uint16)
    TV_FILL_INT(uint32_t, Uint32)
    TV_FILL_INT(uint64_t, Uint64)
#undef TV_FILL_INT
    case FieldTypeFloat32:
      return Value(static_cast<float>(v));
    case FieldTypeNullableFloat32:
      return Value(std::optional<float>(static_cast<float>(v)));
    case FieldTypeFloat64:
      return Value(v);
    case FieldTypeNullableFloat64:
      return Value(std::optional<double>(v));
    default:
      return std::nullopt;
  }
}

// The time at row r of a plain or nullable time field; null for a null element.
class TimeReader {
 public:
  // The field must be a plain or nullable time field, as the casts are unchecked, and must outlive
  // the reader, which keeps a pointer into it. One of the two pointers gets set, and At relies on
  // that.
  explicit TimeReader(const Field& f) {
    if (f.Type() == FieldTypeTime) {
      plain_ = &static_cast<const TimeVector&>(f.vector());
    } else {
      nullable_ = &static_cast<const NullableTimeVector&>(f.vector());
    }
  }
  std::optional<Time> At(size_t r) const {
    if (plain_) return plain_->Get(r);
    if (nullable_->IsNull(r)) return std::nullopt;
    return nullable_->Get(r);
  }

 private:
  const TimeVector* plain_ = nullptr;
  const NullableTimeVector* nullable_ = nullptr;
};

// The text of a factor element: a string as is, a bool as "true"/"false"; a null gives the empty
// text or "false".
std::string FactorText(const Field& f, size_t r) {
  // Since a null reads like "" or "false", rows with a null factor join the series of rows that
  // hold that text.
  switch (f.Type()) {
    case FieldTypeString:
      return std::string(static_cast<const StringVector&>(f.vector()).Get(r));
    case FieldTypeNullableString:
      return std::string(static_cast<const NullableStringVector&>(f.vector()).Get(r));
    case FieldTypeBool:
      return static_cast<const BoolVector&>(f.vector()).Get(r) ? "true" : "false";
    case FieldTypeNullableBool:
      return static_cast<const NullableBoolVector&>(f.vector()).Get(r) ? "true" : "false";
    default:
      return "";
  }
}

// An engaged but empty label set counts as no labels, so such a field sorts with the unlabelled
// ones.
bool HasLabels(const Field& f) { return f.labels.has_value() && !f.labels->empty(); }

std::string LabelOrEmpty(const Field& f, const std::string& key) {
  if (!f.labels) return "";
  auto it = f.labels->find(key);
  return it == f.labels->end() ? "" : it->second;
}

}  // namespace

// The index is the row to copy from, not the row to write: LongToWide passes wide_row - 1 and
// stores the result at wide_row. The other modes ignore it.
std::optional<Value> GetMissing(const FillMissing& fill, const Field& field, int64_t index) {
  switch (fill.Mode) {
    case FillModePrevious:
      if (index < 0 || static_cast<size_t>(index) >= field.Len()) return std::nullopt;
      return field.CopyAt(static_cast<size_t>(index));
    case FillModeValue:
      return ConvertFillValue(fill.Value, field.Type());
    default:
      if (!field.Nullable()) return std::nullopt;
      // An empty Value is a null to be written, whereas nullopt tells the caller to leave the
      // element alone.
      return Value();
  }
}

std::string_view TimeSeriesTypeString(TimeSeriesType t) {
  switch (t) {
    case TimeSeriesTypeLong:
      return "long";
    case TimeSeriesTypeWide:
      return "wide";
    default:
      return "not";
  }
}

TimeSeriesSchema GetTimeSeriesSchema(const Frame& frame) {
  TimeSeriesSchema s;
  std::optional<size_t> time_index;
  for (size_t i = 0; i < frame.fields.size(); ++i) {
    if (frame.fields[i] && IsTime(frame.fields[i]->Type())) {
      time_index = i;
      break;
    }
  }
  if (!time_index) return s;
  s.TimeIndex = *time_index;
  s.TimeIsNullable = frame.fields[*time_index]->Type() == FieldTypeNullableTime;
  for (size_t i = 0; i < frame.fields.size(); ++i) {
    // Time fields after the first fall through to the values. Fields string, time, float64, time
    // give TimeIndex 1, factors {0} and values {2, 3}, hence long.
    if (i == *time_index) continue;
    if (frame.fields[i] && IsFactorType(frame.fields[i]->Type())) {
      s.FactorIndices.push_back(i);
    } else {
      s.ValueIndices.push_back(i);
    }
  }
  // A frame with a time and factors but no values stays "not", although its index members are
  // filled.
  if (!s.ValueIndices.empty()) {
    s.Type = s.FactorIndices.empty() ? TimeSeriesTypeWide : TimeSeriesTypeLong;
  }
  return s;
}

// One shared instance, built on the first call. LongToWide attaches it as a cause so that callers
// can match the error without reading its text.
const Error& ErrWideFrameTooLarge() {
  static const Error e = Error::New("wide frame too large");
  return e;
}

Result<std::shared_ptr<Frame>> LongToWide(const Frame& long_frame,
                                          const std::optional<FillMissing>& fill,
                                          size_t max_cells) {
  const TimeSeriesSchema schema = GetTimeSeriesSchema(long_frame);
  if (schema.Type != TimeSeriesTypeLong) {
    return Errorf(
        "can not convert to wide series, expected long format series input but got %s series",
        TimeSeriesTypeString(schema.Type));
  }
  Result<size_t> row_len = long_frame.RowLen();
  if (!row_len.ok()) return row_len.error();
  const size_t rows = *row_len;
  // With at least one row, wide_rows ends up at 1 or more, which the division by it in the size
  // check needs, and times.At(0) exists.
  if (rows == 0) return Error::New("can not convert to wide series, input fields have no rows");

  static const char kNullTime[] =
      "unable to process the data to wide series because input has null time values, make sure "
      "all time values are not null";
  const Field& long_time = *long_frame.fields[schema.TimeIndex];
  const TimeReader times(long_time);

  static const char kUnsorted[] =
      "unable to process the data because it is not sorted in ascending order by time, please "
      "updated your query to sort the data by time if possible";

  std::vector<const Field*> value_fields;
  for (size_t vi : schema.ValueIndices) value_fields.push_back(long_frame.fields[vi].get());
  std::vector<const Field*> factor_fields;
  for (size_t fi : schema.FactorIndices) factor_fields.push_back(long_frame.fields[fi].get());

  // First pass: check the times, count the wide rows and give every long row its series (in
  // order of first appearance), so that the size of the wide frame is known before anything of
  // it is allocated.
  std::vector<uint32_t> row_series(rows);
  size_t wide_rows = 0;
  {
    // Series identity (length-prefixed factor texts) -> series number.
    std::unordered_map<std::string, uint32_t> series;
    std::string identity;
    absl::Time last;
    for (size_t r = 0; r < rows; ++r) {
      const std::optional<Time> t = times.At(r);
      if (!t) return Error::New(kNullTime);
      // The r == 0 test is needed because a default absl::Time is the Unix epoch: without it a
      // first row at the epoch would not be counted, and an earlier one would be refused as
      // unsorted.
      if (r == 0 || t->instant > last) {
        ++wide_rows;
        last = t->instant;
      } else if (t->instant < last) {
        return Error::New(kUnsorted);
      }
      identity.clear();
      for (const Field* f : factor_fields) {
        std::string text = FactorText(*f, r);
        // The length prefix keeps different factor tuples apart: "ab", "c" gives "2:ab1:c" while
        // "a", "bc" gives "1:a2:bc". Plain joining would merge both into "abc".
        absl::StrAppend(&identity, text.size(), ":", text);
      }
      // A new identity takes the current map size as its number and a known one keeps its own, so
      // numbers run 0, 1, 2 without gaps. The second pass depends on that.
      row_series[r] =
          series.try_emplace(identity, static_cast<uint32_t>(series.size())).first->second;
    }
    const size_t n_series = series.size();
    const size_t nv = value_fields.size();
    // wide_rows * (1 + n_series * nv) > max_cells, without overflow.
    const bool too_large = n_series > (max_cells / wide_rows) / std::max<size_t>(nv, 1) ||
                           wide_rows * (1 + n_series * nv) > max_cells;
    // With max_cells 100, 10 wide rows and 2 value fields, the division lets through up to 100 /
    // 10 / 2 = 5 series. Five make 10 * (1 + 10) = 110 cells and fail the second test; four make
    // 90 and pass.
    if (too_large) {
      const double cells =
          static_cast<double>(wide_rows) * (1.0 + static_cast<double>(n_series * nv));
      return Error::WithCauses(
          absl::StrFormat(
              "can not convert to wide series: %d series over %d times would make a wide frame "
              "of %.0f cells, more than the limit of %d; aggregate the rows into fewer series "
              "(fewer distinct label values per time), or use the table or multi-frame format",
              n_series * nv, wide_rows, cells, max_cells),
          {ErrWideFrameTooLarge()});
    }
  }

  auto wide = std::make_shared<Frame>(long_frame.name);
  wide->fields.push_back(NewFieldFromFieldType(FieldTypeTime, 0));
  wide->fields[0]->name = long_time.name;
  auto& wide_times = static_cast<TimeVector&>(wide->fields[0]->vector());
  wide_times.Grow(static_cast<int64_t>(wide_rows));

  // The first time is appended ahead of the loop, so row 0 does not count as a new time there and
  // wide_row starts at 0.
  const std::optional<Time> first = times.At(0);
  wide_times.AppendValue(*first);
  size_t wide_row = 0;
  absl::Time last = first->instant;

  // Modes previous and null may have to store a null, even for a plain source: a series has no
  // previous value before its first row.
  const bool nullable_values = fill.has_value() && fill->Mode != FillModeValue;
  // Series number -> index of its first wide value field.
  std::vector<size_t> series_field;

  for (size_t r = 0; r < rows; ++r) {
    const std::optional<Time> t = times.At(r);
    // Same comparison as in the first pass, so wide_row stays below wide_rows. Nulls were refused
    // there, hence the unchecked dereference.
    if (t->instant > last) {
      ++wide_row;
      last = t->instant;
      // Appended as it is: a zero value set afterwards would put a UTC time into a column of
      // another zone, which turns the column into one Time per element.
      wide_times.AppendValue(*t);
      // Existing value fields grow together with the time field, so that their lengths stay equal.
      for (size_t i = 1; i < wide->fields.size(); ++i) wide->fields[i]->Extend(1);
      if (fill) {
        // The fill goes into all existing series before the rows of this time are read, and real
        // values then overwrite it. In mode previous it reads the wide column itself, so a gap of
        // several rows carries on: 5, gap, gap, 7 becomes 5, 5, 5, 7.
        for (size_t i = 1; i < wide->fields.size(); ++i) {
          Field& f = *wide->fields[i];
          if (auto v = GetMissing(*fill, f, static_cast<int64_t>(wide_row) - 1))
            f.Set(wide_row, *v);
        }
      }
    }

    const uint32_t sn = row_series[r];
    // A number equal to the size is one not seen before, as numbers follow first appearance.
    // Series 0 finds the list empty, series 1 finds one entry.
    if (sn == series_field.size()) {
      series_field.push_back(wide->fields.size());
      Labels labels;
      for (const Field* ff : factor_fields) labels[ff->name] = FactorText(*ff, r);
      for (const Field* vf : value_fields) {
        FieldType type = nullable_values ? NullableType(vf->Type()) : vf->Type();
        auto f = NewFieldFromFieldType(type, wide_row + 1);
        // Rows still to come: with 10 wide rows, a series first seen at wide_row 3 starts with 4
        // elements and has 6 left.
        f->vector().Grow(static_cast<int64_t>(wide_rows - wide_row - 1));
        f->name = vf->name;
        f->labels = labels;
        // Backfills the times before the series appeared. Mode previous reads the new field's own
        // null there, so leading gaps stay null; mode value writes the constant. One lookup serves
        // all those rows.
        if (fill && wide_row > 0) {
          if (auto v = GetMissing(*fill, *f, static_cast<int64_t>(wide_row) - 1)) {
            for (size_t i = 0; i < wide_row; ++i) f->Set(i, *v);
          }
        }
        wide->fields.push_back(std::move(f));
      }
    }
    // The columns of a series lie side by side in value_fields order: with 2 value fields, series
    // 0 has fields 1 and 2, series 1 has 3 and 4. If two rows share time and factors, the later
    // one wins.
    const size_t base = series_field[sn];
    for (size_t k = 0; k < value_fields.size(); ++k) {
      const Field& src = *value_fields[k];
      Field& dst = *wide->fields[base + k];
      if (src.Nullable()) {
        dst.Set(wide_row, src.CopyAt(r));
      } else {
        // A plain source yields a plain value, while its column may be the nullable twin.
        dst.SetConcrete(wide_row, src.CopyAt(r));
      }
    }
  }

  std::vector<std::string> factor_names;
  for (const Field* f : factor_fields) factor_names.push_back(f->name);
  // Sorting must come last, since it moves the fields and the positions in series_field no longer
  // hold.
  if (Error err = SortWideFrameFields(*wide, factor_names)) return err;

  wide->meta = long_frame.meta.value_or(FrameMeta{});
  wide->meta->type = std::string(kFrameTypeTimeSeriesWide);
  wide->meta->type_version = kVersion01;
  return wide;
}

Error SortWideFrameFields(Frame& frame, const std::vector<std::string>& factor_names) {
  const TimeSeriesSchema schema = GetTimeSeriesSchema(frame);
  if (schema.Type != TimeSeriesTypeWide) {
    return Error::New(
        "field sorting for a wide time series frame called on a series that is not a wide frame");
  }
  // The time field is taken out, so the comparator sees just the other fields, and goes back in at
  // the front. The layout check comes before this, so an error leaves the frame unchanged.
  std::unique_ptr<Field> time = std::move(frame.fields[schema.TimeIndex]);
  frame.fields.erase(frame.fields.begin() + static_cast<ptrdiff_t>(schema.TimeIndex));
  auto less = [&](const std::unique_ptr<Field>& a, const std::unique_ptr<Field>& b) {
    if (!a || !b) return !a && b;  // null fields first, kept together
    if (a->name != b->name) return a->name < b->name;
    bool la = HasLabels(*a), lb = HasLabels(*b);
    // Two unlabelled fields of one name compare as equal and keep their order.
    if (!la || !lb) return !la && lb;
    if (!factor_names.empty()) {
      for (const std::string& k : factor_names) {
        std::string va = LabelOrEmpty(*a, k), vb = LabelOrEmpty(*b, k);
        if (va != vb) return va < vb;
      }
      // Fields that agree on all the given names tie, even if other labels differ; the text form
      // is not consulted.
      return false;
    }
    return a->labels->String() < b->labels->String();
  };
  std::stable_sort(frame.fields.begin(), frame.fields.end(), less);
  frame.fields.insert(frame.fields.begin(), std::move(time));
  return Error();
}

Result<Frames> LongToMulti(const Frames* frames) {
  if (frames == nullptr) return Error::New("frames may not be nil");
  if (frames->empty()) return Error::New("missing frame, must be at least one frame");
  const std::shared_ptr<Frame>& in = (*frames)[0];
  if (!in) return Error::New("frame 0 must not be nil");
  if (!in->meta || in->meta->type != kFrameTypeTimeSeriesLong) {
    return Error::New("frame 0 is missing long type indicator");
  }
  // Builds an empty result frame with metadata of its own. Unlike LongToWide, it does not carry
  // over the input's name or other metadata.
  auto new_frame = [&]() {
    auto f = std::make_shared<Frame>();
    f->ref_id = in->ref_id;
    FrameMeta m;
    m.type = std::string(kFrameTypeTimeSeriesMulti);
    m.type_version = kVersion01;
    f->meta = std::move(m);
    return f;
  };
  if (in->fields.empty()) return Frames{new_frame()};
  // Must run before the loops below, which dereference the fields unchecked.
  for (size_t i = 0; i < in->fields.size(); ++i) {
    if (!in->fields[i]) return Errorf("frame %d has a nil field at %d", 0, i);
  }
  Result<size_t> row_len = in->RowLen();
  if (!row_len.ok()) {
    return Error::WithCauses(
        absl::StrCat("frame 0 has mismatched field lengths: ", row_len.error().Text()),
        {row_len.error()});
  }

  const Field* time = nullptr;
  std::vector<const Field*> values, labels;
  for (const auto& f : in->fields) {
    FieldType t = f->Type();
    // Only a plain time field will do, and the first one wins. A frame whose sole time field is
    // nullable ends in the error below.
    if (t == FieldTypeTime) {
      if (!time) time = f.get();
    } else if (Numeric(t) || t == FieldTypeBool || t == FieldTypeNullableBool) {
      values.push_back(f.get());
    } else if (t == FieldTypeString || t == FieldTypeNullableString) {
      labels.push_back(f.get());
    }
  }
  if (!time) return Errorf("frame %d is missing a []time.Time field", 0);
  if (values.empty()) return Error::New("frame is missing a numeric value field");

  struct Series {
    std::string label_text;
    std::unique_ptr<Field> time;
    std::unique_ptr<Field> value;
  };
  std::vector<Series> series;
  std::map<std::pair<std::string, std::string>, size_t> index;
  for (size_t r = 0; r < *row_len; ++r) {
    Labels row_labels;
    for (const Field* lf : labels) row_labels[lf->name] = FactorText(*lf, r);
    std::string label_text = row_labels.String();
    for (const Field* vf : values) {
      // The position is stored rather than a pointer, because push_back may move the elements of
      // series. For a new key it is the size before the push, which is where the entry then lands.
      auto [it, is_new] = index.try_emplace({vf->name, label_text}, series.size());
      if (is_new) {
        Series s;
        s.label_text = label_text;
        s.time = NewFieldFromFieldType(FieldTypeTime, 0);
        s.time->name = time->name;
        s.value = NewFieldFromFieldType(vf->Type(), 0);
        s.value->name = vf->name;
        s.value->labels = row_labels;
        series.push_back(std::move(s));
      }
      Series& s = series[it->second];
      // Both columns grow by one per row, so their lengths stay equal. Rows keep their input
      // order, and equal times are not merged.
      s.time->vector().AppendFrom(time->vector(), r);
      s.value->vector().AppendFrom(vf->vector(), r);
    }
  }
  // Reorders series, after which the positions in index are stale; nothing reads them from here
  // on.
  std::stable_sort(series.begin(), series.end(), [](const Series& a, const Series& b) {
    if (a.value->name != b.value->name) return a.value->name < b.value->name;
    return a.label_text < b.label_text;
  });
  Frames out;
  // An input with fields but no rows still gives one frame, which carries the type and no fields.
  if (series.empty()) {
    out.push_back(new_frame());
    return out;
  }
  for (Series& s : series) {
    auto f = new_frame();
    f->fields.push_back(std::move(s.time));
    f->fields.push_back(std::move(s.value));
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace tv::data
