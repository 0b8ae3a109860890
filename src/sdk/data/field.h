// Field: one named column of a frame, with optional labels and display configuration.
//
// A field owns its vector. Every operation forwards to the vector and has its programming-error
// behaviour (ProgrammingError on a bad index or a value of the wrong kind). Not thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "sdk/data/field_config.h"
#include "sdk/data/field_type.h"
#include "sdk/data/labels.h"
#include "sdk/data/value.h"
#include "sdk/data/vector.h"

namespace tv::data {

class Field {
 public:
  // A field over the given vector (which must not be null).
  explicit Field(std::unique_ptr<Vector> vector, std::string name = "");

  std::string name;
  std::optional<Labels> labels;  // absent differs from present-but-empty
  std::optional<FieldConfig> config;

  void Set(size_t i, const Value& v) { vector_->Set(i, v); }
  void SetConcrete(size_t i, const Value& v) { vector_->SetConcrete(i, v); }
  void Append(const Value& v) { vector_->Append(v); }
  void Insert(size_t i, const Value& v) { vector_->Insert(i, v); }
  void Delete(size_t i) { vector_->Delete(i); }
  void Extend(int64_t n) { vector_->Extend(n); }
  void Grow(int64_t n) { vector_->Grow(n); }
  size_t Capacity() const { return vector_->Cap(); }
  Value At(size_t i) const { return vector_->At(i); }
  Value CopyAt(size_t i) const { return vector_->CopyAt(i); }
  std::pair<Value, bool> ConcreteAt(size_t i) const { return vector_->ConcreteAt(i); }
  Ref PointerAt(size_t i) { return vector_->PointerAt(i); }
  bool NilAt(size_t i) const { return vector_->NilAt(i); }
  size_t Len() const { return vector_->Len(); }
  FieldType Type() const { return vector_->Type(); }
  bool Nullable() const { return ::tv::data::Nullable(Type()); }

  // Element i as a float64: numbers converted, null numeric/string/time elements NaN, text
  // parsed, bools 1/0 (a null bool 0), times as Unix milliseconds. JSON and enum fields give
  // the error "unsupported field type data.FieldType".
  Result<double> FloatAt(size_t i) const;
  // As FloatAt, but a null element of a nullable field gives an absent value.
  Result<std::optional<double>> NullableFloatAt(size_t i) const;

  Field& SetConfig(FieldConfig c) {
    config = std::move(c);
    return *this;
  }
  // Appends a copy of every element of other (no effect for null or empty other). The types
  // must match.
  void AppendAll(const Field* other);

  // A deep copy (vector, labels and config).
  std::unique_ptr<Field> Copy() const;
  // Same name, type, values (NaN equals NaN, times compare by instant), labels and config.
  bool Equals(const Field& other) const;

  const Vector& vector() const { return *vector_; }
  Vector& vector() { return *vector_; }

 private:
  std::unique_ptr<Vector> vector_;
};

template <typename T>
struct PlainOf {
  using type = T;
};
template <typename T>
struct PlainOf<std::optional<T>> {
  using type = T;
};

// A new field holding a copy of values; the element kind (any of the 30 plain or optional kinds)
// selects the vector. Other element kinds do not compile.
template <typename T>
std::unique_ptr<Field> NewField(std::string name, std::optional<Labels> labels,
                                const std::vector<T>& values) {
  constexpr FieldType kType = FieldTypeOf<T>();
  static_assert(kType != FieldTypeUnknown, "NewField: unsupported element kind");
  using Plain = typename PlainOf<T>::type;
  auto vec = std::make_unique<TypedVector<Plain, kType % 2 == 0>>();
  vec->Grow(static_cast<int64_t>(values.size()));
  for (const auto& v : values) {
    if constexpr (kType % 2 == 0) {
      if (v.has_value()) {
        vec->AppendValue(*v);
      } else {
        vec->AppendNull();
      }
    } else {
      vec->AppendValue(static_cast<T>(v));
    }
  }
  auto f = std::make_unique<Field>(std::move(vec), std::move(name));
  f->labels = std::move(labels);
  return f;
}

// A new unnamed field of type t with n null / zero elements. A type outside 1..30 throws
// ProgrammingError "unsupported FieldType".
std::unique_ptr<Field> NewFieldFromFieldType(FieldType t, size_t n);

}  // namespace tv::data
