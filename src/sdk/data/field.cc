/*
 * Holds the parts of a column that depend on its element kind: reading elements as float64,
 * appending, copying and comparing whole columns, and building a vector from a runtime type tag.
 * VisitVector hands the generic lambdas the concrete typed vector, and its element type selects
 * the conversion at compile time. A failed conversion comes back as an error, while misuse such as
 * a missing vector or mismatched types ends in Panic.
 */
#include "sdk/data/field.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/text.h"

namespace tv::data {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Parses text as a float64: decimal or exponent notation, an optional sign, "inf"/"infinity" and
// "nan" in any letter case.
Result<double> ParseFloat(std::string_view s) {
  // from_chars takes a leading minus but no plus, so the sign is stripped here and applied to the
  // result at the end.
  std::string_view in = s;
  bool neg = false;
  if (!in.empty() && (in[0] == '+' || in[0] == '-')) {
    neg = in[0] == '-';
    in.remove_prefix(1);
  }
  double d = 0;
  auto r = std::from_chars(in.data(), in.data() + in.size(), d);
  // A minus still in front is a second sign, which from_chars would accept, so "--5" is refused
  // here. An out-of-range result passes this test: "1e999" gets its own message below, while
  // "1e999x" is a syntax error.
  if (in.empty() || (!in.empty() && in[0] == '-') || r.ptr != in.data() + in.size() ||
      (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
    return Errorf("cannot parse %s as a float64: invalid syntax", Quote(s));
  }
  if (r.ec == std::errc::result_out_of_range) {
    return Errorf("cannot parse %s as a float64: value out of range", Quote(s));
  }
  return neg ? -d : d;
}

// v is element of kind T as the vector hands it out (a text as a view).
template <typename T>
Result<double> ToFloat(const auto& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? 1.0 : 0.0;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return ParseFloat(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    // Nanoseconds divided by 1,000,000, truncated toward zero.
    return static_cast<double>(absl::ToUnixNanos(v.instant) / 1000000);
  } else {
    return Error::New("unsupported field type data.FieldType");
  }
}

template <typename T>
constexpr bool kFloatable = !std::is_same_v<T, RawJSON> && !std::is_same_v<T, EnumItemIndex>;

// NaN counts as equal to NaN; with plain == a column holding a NaN would differ from its own copy.
template <typename T>
bool SameElem(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    return a == b || (std::isnan(a) && std::isnan(b));
  } else {
    return a == b;
  }
}

}  // namespace

Field::Field(std::unique_ptr<Vector> vector, std::string name)
    : name(std::move(name)), vector_(std::move(vector)) {
  // Tests the member, because the parameter has been moved from by now.
  if (!vector_) Panic("a field needs a vector");
}

Result<double> Field::FloatAt(size_t i) const {
  return VisitVector(*vector_, [&](const auto& v) -> Result<double> {
    using T = typename std::decay_t<decltype(v)>::ElementType;
    // Decided by kind alone, so a JSON or enum field gives the error for null elements too.
    if constexpr (!kFloatable<T>) {
      return Error::New("unsupported field type data.FieldType");
    } else {
      if (v.NilAt(i)) return std::is_same_v<T, bool> ? 0.0 : kNaN;
      return ToFloat<T>(v.Get(i));
    }
  });
}

Result<std::optional<double>> Field::NullableFloatAt(size_t i) const {
  // Nulls are caught before FloatAt would turn them into NaN or 0. This branch bypasses FloatAt's
  // kind check, so it repeats it for JSON and enum.
  if (Nullable() && vector_->NilAt(i)) {
    FieldType t = NonNullableType(Type());
    if (t == FieldTypeJSON || t == FieldTypeEnum) {
      return Error::New("unsupported field type data.FieldType");
    }
    return std::optional<double>();
  }
  auto r = FloatAt(i);
  if (!r.ok()) return r.error();
  return std::optional<double>(*r);
}

void Field::AppendAll(const Field* other) {
  if (other == nullptr || other->Len() == 0) return;
  // Nullable and plain variants are different types, so they do not mix. An empty other has
  // already returned, whatever its type.
  if (other->Type() != Type()) {
    Panic("AppendAll: field of type " + ToString(other->Type()) +
          " can not be appended to a field of type " + ToString(Type()));
  }
  const Vector& src = other->vector();
  // Read once before the loop, so the count stays fixed even if other is this same field.
  size_t n = src.Len();
  vector_->Grow(static_cast<int64_t>(n));
  for (size_t i = 0; i < n; ++i) vector_->AppendFrom(src, i);
}

std::unique_ptr<Field> Field::Copy() const {
  auto f = std::make_unique<Field>(vector_->Clone(), name);
  f->labels = labels;
  f->config = config;
  return f;
}

bool Field::Equals(const Field& other) const {
  // The type comparison must come before the static_cast below, which trusts that both vectors
  // have the same concrete type; equal lengths let one index serve both.
  if (name != other.name || Type() != other.Type() || Len() != other.Len() ||
      labels != other.labels || config != other.config) {
    return false;
  }
  return VisitVector(*vector_, [&](const auto& v) {
    const auto& o = static_cast<const std::decay_t<decltype(v)>&>(other.vector());
    for (size_t i = 0; i < v.Len(); ++i) {
      // Null flags are compared first, so a null never equals a stored zero and values are read
      // just where both sides have one.
      if (v.IsNull(i) != o.IsNull(i)) return false;
      if (!v.IsNull(i) && !SameElem(v.Get(i), o.Get(i))) return false;
    }
    return true;
  });
}

std::unique_ptr<Field> NewFieldFromFieldType(FieldType t, size_t n) {
  return std::make_unique<Field>(NewVector(t, n));
}

std::unique_ptr<Vector> NewVector(FieldType t, size_t n) {
  switch (t) {
// Expands to two cases per element kind, plain and nullable; a tag matching none of them falls out
// of the switch to the Panic.
#define TV_DATA_NEW_CASE(T, Name)                            \
  case FieldType##Name:                                      \
    return std::make_unique<TypedVector<T, false>>(n);       \
  case FieldTypeNullable##Name:                              \
    return std::make_unique<TypedVector<T, true>>(n);
    TV_DATA_ELEMENT_KINDS(TV_DATA_NEW_CASE)
#undef TV_DATA_NEW_CASE
    default:
      break;
  }
  Panic("unsupported FieldType");
}

void PanicIndex(size_t i, size_t len) {
  Panic("index out of range [" + std::to_string(i) + "] with length " + std::to_string(len));
}

// Index 0 is the variant's empty state, which is named directly instead of being passed to
// FieldTypeFor.
void PanicKind(const Value& v, FieldType vector_type) {
  Panic("value of type " + std::string(v.index() == 0 ? "<no value>" : ItemTypeString(FieldTypeFor(v))) +
        " can not be stored in a vector of type " + ToString(vector_type));
}

}  // namespace tv::data
