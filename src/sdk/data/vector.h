// The vector family: typed, growable column storage for one element kind.
//
// There are 30 vectors, one per FieldType: TypedVector<T, false> holds plain values of kind T,
// TypedVector<T, true> holds optional values (a null is an absent element). Elements are stored
// contiguously by kind (std::vector<T>; bool in one-byte cells), nullable vectors add one validity
// byte per element (1 = present; the value slot of a null holds T{}), so encoders can walk a
// column in one pass.
//
// Values pass through the `Vector` interface as `Value`. A value of the wrong kind, an index out
// of range or a negative count throws ProgrammingError (see panic.h) and leaves the vector
// unchanged. The set of vectors is closed: only TypedVector implements Vector.
//
// Thread safety: none; a vector belongs to one field and one owner at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/bigbuf.h"
#include "sdk/data/field_type.h"
#include "sdk/data/panic.h"
#include "sdk/data/value.h"

namespace tv::data {

// Storage cell of a bool element (std::vector<bool> cannot hand out element pointers).
struct BoolCell {
  bool v = false;
  BoolCell() = default;
  BoolCell(bool b) : v(b) {}           // NOLINT: a cell is a bool
  operator bool() const { return v; }  // NOLINT
};

template <typename T>
struct CellOf {
  using type = T;
};
template <>
struct CellOf<bool> {
  using type = BoolCell;
};

// A reference to one slot of a nullable vector: writing through it changes the element.
template <typename T>
struct NullableRef {
  T* value = nullptr;
  uint8_t* valid = nullptr;
  bool IsNull() const { return *valid == 0; }
  std::optional<T> Get() const { return IsNull() ? std::nullopt : std::optional<T>(*value); }
  void Set(std::optional<T> v) {
    *valid = v.has_value();
    *value = v.has_value() ? std::move(*v) : T{};
  }
};

// What PointerAt returns: T* for plain vectors, NullableRef<T> for nullable ones, in the same
// alternative order as Value (index = FieldType).
#define TV_DATA_REF_ALT(T, Name) , T*, NullableRef<T>
using Ref = std::variant<std::monostate TV_DATA_ELEMENT_KINDS(TV_DATA_REF_ALT)>;
#undef TV_DATA_REF_ALT

template <typename T, bool kNullable>
class TypedVector;

// Element kinds held as text (Utf8 / Binary in Arrow): strings and raw JSON.
template <typename T>
inline constexpr bool kIsTextKind =
    std::is_same_v<T, std::string> || std::is_same_v<T, RawJSON>;

class Vector {
 public:
  virtual ~Vector() = default;
  Vector(const Vector&) = delete;
  Vector& operator=(const Vector&) = delete;

  // Plain vectors take the plain kind; nullable ones the optional kind or "no value" (a null).
  virtual void Append(const Value& v) = 0;
  virtual Value At(size_t i) const = 0;
  virtual size_t Cap() const = 0;
  virtual void Clear() = 0;
  // The plain value and true when present; the zero value and false when null.
  virtual std::pair<Value, bool> ConcreteAt(size_t i) const = 0;
  virtual Value CopyAt(size_t i) const = 0;
  virtual void Delete(size_t i) = 0;
  // Appends n nulls (zero values in plain vectors); n < 0 throws.
  virtual void Extend(int64_t n) = 0;
  // Reserves room for n more elements; no effect when n <= 0 or the room is there.
  virtual void Grow(int64_t n) = 0;
  // i < Len: shift up and store; i == Len: append; i > Len throws
  // "Invalid index; vector length should be greater or equal to that index".
  virtual void Insert(size_t i, const Value& v) = 0;
  virtual size_t Len() const = 0;
  virtual bool NilAt(size_t i) const = 0;
  // A reference to the stored slot, valid until the vector next grows or shrinks.
  virtual Ref PointerAt(size_t i) = 0;
  virtual void Set(size_t i, const Value& v) = 0;
  // Takes the plain kind; nullable vectors store it as a present value.
  virtual void SetConcrete(size_t i, const Value& v) = 0;
  virtual FieldType Type() const = 0;

  // A deep copy.
  virtual std::unique_ptr<Vector> Clone() const = 0;
  // A new vector of the same type with n null / zero elements.
  virtual std::unique_ptr<Vector> NewOfLen(size_t n) const = 0;
  // Appends a copy of element i of src, which must have the same type (else throws).
  virtual void AppendFrom(const Vector& src, size_t i) = 0;

 private:
  template <typename T, bool kNullable>
  friend class TypedVector;
  Vector() = default;
};

[[noreturn]] void PanicIndex(size_t i, size_t len);
[[noreturn]] void PanicKind(const Value& v, FieldType vector_type);

template <typename T, bool kNullable>
class TypedVector final : public Vector {
 public:
  using Cell = typename CellOf<T>::type;
  using ElementType = T;
  static constexpr bool kIsNullable = kNullable;
  static constexpr FieldType kType = kNullable ? FieldTypeOf<std::optional<T>>() : FieldTypeOf<T>();

  TypedVector() = default;
  explicit TypedVector(size_t n) : values_(n) {
    if constexpr (kNullable) valid_.assign(n, 0);
  }

  // Element storage: large blocks are backed by huge pages and reused (core/bigbuf.h).
  using Values = std::vector<Cell, bigbuf::Allocator<Cell>>;
  using Validity = std::vector<uint8_t, bigbuf::Allocator<uint8_t>>;

  // Typed access for builders and encoders.
  const Values& values() const { return values_; }
  // One byte per element, 1 when present; empty for plain vectors.
  const Validity& validity() const { return valid_; }
  bool IsNull(size_t i) const {
    if constexpr (kNullable) return valid_[i] == 0;
    return false;
  }
  // The total length of the texts of a string or JSON vector, kept as elements come and go, so
  // an encoder can lay out the text bytes without a pass over them. Unknown (absent) once a
  // reference to a slot has been handed out (PointerAt), and always absent for other kinds.
  std::optional<size_t> TextBytes() const {
    if (!kIsTextKind<T> || !text_bytes_known_) return std::nullopt;
    return text_bytes_;
  }
  void AppendValue(T v) {
    const size_t n = BytesOf(v);
    values_.emplace_back(std::move(v));
    if constexpr (kNullable) valid_.push_back(1);
    text_bytes_ += n;
  }
  // Frees the element storage (the vector is left empty; large blocks hand their pages straight
  // back, see bigbuf::Allocator), for an encoder that has written the column out and will not
  // read it again.
  void ReleaseStorage() {
    Values().swap(values_);
    Validity().swap(valid_);
    ResetTextBytes();
  }
  // Hands each element to f(element) in order and destroys it; the storage behind the elements
  // already handed out goes back a large block at a time. An encoder that writes a column out
  // this way holds at most one block of it beyond what it has not written yet. Leaves the vector
  // empty, its storage released.
  template <typename F>
  void Drain(F&& f) {
    // Only the end of a vector can shrink: the elements are reversed and taken from the back.
    std::reverse(values_.begin(), values_.end());
    char* const begin = reinterpret_cast<char*>(values_.data());
    char* kept_end = begin + values_.capacity() * sizeof(Cell);
    while (!values_.empty()) {
      f(Elem(values_.size() - 1));
      values_.pop_back();
      // The storage past the last element holds no object any more.
      char* end = begin + values_.size() * sizeof(Cell);
      if (static_cast<size_t>(kept_end - end) >= bigbuf::kLargeBlock) {
        bigbuf::Discard(end, static_cast<size_t>(kept_end - end));
        kept_end = end;
      }
    }
    ReleaseStorage();
  }
  void AppendNull() {
    static_assert(kNullable, "plain vectors hold no nulls");
    values_.emplace_back();
    valid_.push_back(0);
  }

  void Append(const Value& v) override {
    if constexpr (kNullable) {
      std::optional<T> o = TakeOptional(v);
      if (o) {
        AppendValue(std::move(*o));
      } else {
        AppendNull();
      }
    } else {
      AppendValue(TakePlain(v));
    }
  }
  Value At(size_t i) const override {
    Check(i);
    if constexpr (kNullable) {
      return valid_[i] ? Value(std::optional<T>(Elem(i))) : Value(std::optional<T>());
    } else {
      return Value(Elem(i));
    }
  }
  size_t Cap() const override { return values_.capacity(); }
  void Clear() override {
    values_.clear();
    valid_.clear();
    ResetTextBytes();
  }
  std::pair<Value, bool> ConcreteAt(size_t i) const override {
    Check(i);
    if (IsNull(i)) return {Value(T{}), false};
    return {Value(Elem(i)), true};
  }
  Value CopyAt(size_t i) const override { return At(i); }
  void Delete(size_t i) override {
    Check(i);
    text_bytes_ -= BytesOf(Elem(i));
    values_.erase(values_.begin() + i);
    if constexpr (kNullable) valid_.erase(valid_.begin() + i);
  }
  void Extend(int64_t n) override {
    if (n < 0) Panic(absl::StrCat("negative count ", n, " passed to Extend"));
    values_.resize(values_.size() + n);
    if constexpr (kNullable) valid_.resize(valid_.size() + n, 0);
  }
  void Grow(int64_t n) override {
    if (n <= 0) return;
    size_t want = values_.size() + static_cast<size_t>(n);
    if (values_.capacity() < want) values_.reserve(want);
    if constexpr (kNullable) {
      if (valid_.capacity() < want) valid_.reserve(want);
    }
  }
  void Insert(size_t i, const Value& v) override {
    if (i > values_.size()) {
      Panic("Invalid index; vector length should be greater or equal to that index");
    }
    if constexpr (kNullable) {
      std::optional<T> o = TakeOptional(v);
      const size_t n = o ? BytesOf(*o) : 0;
      values_.insert(values_.begin() + i, o ? Cell(std::move(*o)) : Cell());
      valid_.insert(valid_.begin() + i, o.has_value());
      text_bytes_ += n;
    } else {
      T t = TakePlain(v);
      const size_t n = BytesOf(t);
      values_.insert(values_.begin() + i, Cell(std::move(t)));
      text_bytes_ += n;
    }
  }
  size_t Len() const override { return values_.size(); }
  bool NilAt(size_t i) const override {
    Check(i);
    return IsNull(i);
  }
  Ref PointerAt(size_t i) override {
    Check(i);
    text_bytes_known_ = false;  // the slot may be written through the reference
    if constexpr (kNullable) {
      return Ref(NullableRef<T>{&Slot(i), &valid_[i]});
    } else {
      return Ref(&Slot(i));
    }
  }
  void Set(size_t i, const Value& v) override {
    Check(i);
    if constexpr (kNullable) {
      std::optional<T> o = TakeOptional(v);
      valid_[i] = o.has_value();
      Store(i, o ? std::move(*o) : T{});
    } else {
      Store(i, TakePlain(v));
    }
  }
  void SetConcrete(size_t i, const Value& v) override {
    Check(i);
    Store(i, TakePlain(v));
    if constexpr (kNullable) valid_[i] = 1;
  }
  FieldType Type() const override { return kType; }

  std::unique_ptr<Vector> Clone() const override {
    auto out = std::make_unique<TypedVector>();
    out->values_ = values_;
    out->valid_ = valid_;
    out->text_bytes_ = text_bytes_;
    out->text_bytes_known_ = text_bytes_known_;
    return out;
  }
  std::unique_ptr<Vector> NewOfLen(size_t n) const override {
    return std::make_unique<TypedVector>(n);
  }
  void AppendFrom(const Vector& src, size_t i) override {
    if (src.Type() != kType) {
      Append(src.CopyAt(i));  // throws for a different kind
      return;
    }
    const auto& s = static_cast<const TypedVector&>(src);
    s.Check(i);
    values_.push_back(s.values_[i]);
    if constexpr (kNullable) valid_.push_back(s.valid_[i]);
    text_bytes_ += BytesOf(s.Elem(i));
  }

 private:
  void Check(size_t i) const {
    if (i >= values_.size()) PanicIndex(i, values_.size());
  }
  const T& Elem(size_t i) const {
    if constexpr (std::is_same_v<T, bool>) {
      return values_[i].v;
    } else {
      return values_[i];
    }
  }
  T& Slot(size_t i) {
    if constexpr (std::is_same_v<T, bool>) {
      return values_[i].v;
    } else {
      return values_[i];
    }
  }
  static T TakePlain(const Value& v) {
    if (const T* p = std::get_if<T>(&v)) return *p;
    PanicKind(v, kType);
  }
  static std::optional<T> TakeOptional(const Value& v) {
    if (const auto* p = std::get_if<std::optional<T>>(&v)) return *p;
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    PanicKind(v, kType);
  }

  static size_t BytesOf(const T& v) {
    if constexpr (std::is_same_v<T, RawJSON>) {
      return v.bytes.size();
    } else if constexpr (kIsTextKind<T>) {
      return v.size();
    } else {
      return 0;
    }
  }
  // Replaces element i, keeping the text total.
  void Store(size_t i, T v) {
    const size_t n = BytesOf(v);
    text_bytes_ -= BytesOf(Elem(i));
    Slot(i) = std::move(v);
    text_bytes_ += n;
  }
  void ResetTextBytes() {
    text_bytes_ = 0;
    text_bytes_known_ = true;
  }

  Values values_;
  Validity valid_;
  // The sum of BytesOf over the elements, while text_bytes_known_ (see TextBytes).
  size_t text_bytes_ = 0;
  bool text_bytes_known_ = true;
};

#define TV_DATA_VECTOR_ALIASES(T, Name)       \
  using Name##Vector = TypedVector<T, false>; \
  using Nullable##Name##Vector = TypedVector<T, true>;
TV_DATA_ELEMENT_KINDS(TV_DATA_VECTOR_ALIASES)
#undef TV_DATA_VECTOR_ALIASES

// A new vector of type t with n null / zero elements. Throws ProgrammingError
// "unsupported FieldType" for a type outside 1..30.
std::unique_ptr<Vector> NewVector(FieldType t, size_t n);

// Calls f with the vector cast to its concrete TypedVector<T, N> (const), and returns f's result.
template <typename F>
decltype(auto) VisitVector(const Vector& v, F&& f) {
  switch (v.Type()) {
#define TV_DATA_VISIT_CASE(T, Name)                         \
  case FieldType##Name:                                     \
    return f(static_cast<const TypedVector<T, false>&>(v)); \
  case FieldTypeNullable##Name:                             \
    return f(static_cast<const TypedVector<T, true>&>(v));
    TV_DATA_ELEMENT_KINDS(TV_DATA_VISIT_CASE)
#undef TV_DATA_VISIT_CASE
    default:
      break;
  }
  Panic("unsupported FieldType");
}

// Mutable form of VisitVector.
template <typename F>
decltype(auto) VisitVectorMut(Vector& v, F&& f) {
  switch (v.Type()) {
#define TV_DATA_VISIT_CASE(T, Name)                   \
  case FieldType##Name:                               \
    return f(static_cast<TypedVector<T, false>&>(v)); \
  case FieldTypeNullable##Name:                       \
    return f(static_cast<TypedVector<T, true>&>(v));
    TV_DATA_ELEMENT_KINDS(TV_DATA_VISIT_CASE)
#undef TV_DATA_VISIT_CASE
    default:
      break;
  }
  Panic("unsupported FieldType");
}

}  // namespace tv::data
