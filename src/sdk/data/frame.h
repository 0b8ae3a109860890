// Frame: a named, column-oriented table of equal-length fields, and Frames, a list of frames.
//
// A frame owns its fields (entries may be null; operations that meet a null entry say so) and
// its metadata. Row operations forward to the fields and throw ProgrammingError on a bad index,
// a value of the wrong kind or a wrong number of values (see panic.h); errors about the data
// itself are returned as values. Frames have no internal locking: one owner builds, reshapes and
// encodes a frame.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "sdk/data/field.h"
#include "sdk/data/frame_meta.h"

namespace tv::data {

// What FrameToJSON writes.
enum FrameInclude : int {
  IncludeAll = 1,
  IncludeDataOnly = 2,
  IncludeSchemaOnly = 3,
};

class Frame {
 public:
  Frame() = default;
  explicit Frame(std::string name) : name(std::move(name)) {}
  Frame(Frame&&) = default;
  Frame& operator=(Frame&&) = default;

  std::string name;
  std::vector<std::unique_ptr<Field>> fields;
  std::string ref_id;
  std::optional<FrameMeta> meta;

  // Length of the first field; 0 without fields or when the first field is null.
  size_t Rows() const;
  // The common length of all fields. Errors: "frame's field at index %v is nil",
  // "frame has different field lengths, field 0 is len %v but field %v is len %v".
  Result<size_t> RowLen() const;

  Value At(size_t f, size_t r) const { return FieldAt(f).At(r); }
  Value CopyAt(size_t f, size_t r) const { return FieldAt(f).CopyAt(r); }
  std::pair<Value, bool> ConcreteAt(size_t f, size_t r) const { return FieldAt(f).ConcreteAt(r); }
  bool NilAt(size_t f, size_t r) const { return FieldAt(f).NilAt(r); }
  void Set(size_t f, size_t r, const Value& v) { FieldAt(f).Set(r, v); }
  void SetConcrete(size_t f, size_t r, const Value& v) { FieldAt(f).SetConcrete(r, v); }
  Result<double> FloatAt(size_t f, size_t r) const { return FieldAt(f).FloatAt(r); }

  // Value k goes to field k; one value per field is required. Kinds are checked before anything
  // is stored, so a bad row leaves the frame unchanged.
  void AppendRow(const std::vector<Value>& values);
  void InsertRow(size_t r, const std::vector<Value>& values);
  void SetRow(size_t r, const std::vector<Value>& values);
  void DeleteRow(size_t r);
  // A copy of row r of every field.
  std::vector<Value> RowCopy(size_t r) const;

  void Extend(int64_t n);
  // Grow(n) on every present field.
  void SetRowCapacity(int64_t n);
  void Clear();

  // Indices, in field order, of the fields whose type is one of types.
  std::vector<size_t> TypeIndices(const std::vector<FieldType>& types) const;
  // The first field named exactly name, with its index; {nullptr, -1} when none.
  std::pair<Field*, int> FieldByName(std::string_view name) const;
  // Error: "can not set field names, number of names %v does not match frame field length %v".
  Error SetFieldNames(const std::vector<std::string>& names);

  // Same name and refId, no metadata, and per field an empty field of the same type and name with
  // a copy of its labels (an empty set where it had none); configs are not copied.
  std::unique_ptr<Frame> EmptyCopy() const;
  // An EmptyCopy holding copies of the rows whose value in field f the predicate accepts.
  Result<std::unique_ptr<Frame>> FilterRowsByField(
      size_t f, const std::function<Result<bool>(const Value&)>& predicate) const;
  // A deep copy.
  std::unique_ptr<Frame> Copy() const;
  // Same name, refId, metadata and fields (Field::Equals); null fields equal null fields.
  bool Equals(const Frame& other) const;

  Frame& SetMeta(FrameMeta m) {
    meta = std::move(m);
    return *this;
  }
  Frame& SetRefID(std::string id) {
    ref_id = std::move(id);
    return *this;
  }
  // Creates the metadata when absent and appends the notices in order.
  void AppendNotices(const std::vector<Notice>& notices);
  // The metadata's frame type and version; empty values without metadata.
  std::pair<FrameType, FrameTypeVersion> TypeInfo() const;

  // A text rendering for diagnostics: name, dimensions and a table of at most max_fields fields
  // and max_rows rows (nulls as "null").
  Result<std::string> StringTable(int max_fields, int max_rows) const;

  // Arrow IPC file bytes (see arrow.h).
  Result<std::string> MarshalArrow() const;
  // The frame JSON object with schema and data (see frame_json.h).
  Result<std::string> MarshalJSON() const;
  // Replaces this frame with the one read from the frame JSON object.
  Error UnmarshalJSON(std::string_view json);

 private:
  Field& FieldAt(size_t f) const;
  void CheckRow(const std::vector<Value>& values, const char* op) const;
};

// A new frame holding the given fields.
template <typename... F>
std::shared_ptr<Frame> NewFrame(std::string name, F&&... fields) {
  auto frame = std::make_shared<Frame>(std::move(name));
  (frame->fields.push_back(std::forward<F>(fields)), ...);
  return frame;
}

// The frames of one data response.
class Frames : public std::vector<std::shared_ptr<Frame>> {
 public:
  using std::vector<std::shared_ptr<Frame>>::vector;

  // One Arrow file per frame, in order. Errors: "frame can not be nil" for a null entry, or the
  // first frame's encoding error; no partial list.
  Result<std::vector<std::string>> MarshalArrow() const;
  // A JSON array of frame objects.
  Result<std::string> MarshalJSON() const;
  // Replaces the list with the frames of a JSON array of frame objects.
  Error UnmarshalJSON(std::string_view json);
};

}  // namespace tv::data
