// The vector family: typed, growable column storage for one element kind.
//
// There are 30 vectors, one per FieldType: TypedVector<T, false> holds plain values of kind T,
// TypedVector<T, true> holds optional values (a null is an absent element). Elements are stored
// contiguously by kind (std::vector<T>; bool in one-byte cells), nullable vectors add one validity
// byte per element (1 = present; the value slot of a null holds T{}), so encoders can walk a
// column in one pass. Text kinds (strings and raw JSON) keep their texts back to back in one byte
// buffer with the end offset of each (as Arrow lays them out), and times keep their Unix
// nanoseconds (int64) with one zone for the column, until a reference to a slot is asked for
// (PointerAt): the column then turns into one object per element for good (so does a time
// column given a time that its nanoseconds and zone cannot hold).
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
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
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

// What the vectors of one element kind share: their field type and how they take an element out
// of a Value (any other kind throws).
template <typename T, bool kNullable>
struct VectorKind {
  using ElementType = T;
  static constexpr bool kIsNullable = kNullable;
  static constexpr FieldType kType = kNullable ? FieldTypeOf<std::optional<T>>() : FieldTypeOf<T>();

  static const T& TakePlain(const Value& v) {
    if (const T* p = std::get_if<T>(&v)) return *p;
    PanicKind(v, kType);
  }
  // The optional held by v, or null for "no value".
  static const std::optional<T>* TakeOptional(const Value& v) {
    if (const auto* p = std::get_if<std::optional<T>>(&v)) return p;
    if (std::holds_alternative<std::monostate>(v)) return nullptr;
    PanicKind(v, kType);
  }
};

template <typename T, bool kNullable>
class TypedVector final : public Vector, private VectorKind<T, kNullable> {
  using Kind = VectorKind<T, kNullable>;
  using Kind::TakeOptional;
  using Kind::TakePlain;

 public:
  using Kind::kIsNullable;
  using Kind::kType;
  using typename Kind::ElementType;
  using Cell = typename CellOf<T>::type;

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
  // Element i as stored (the zero value for a null); unchecked.
  const T& Get(size_t i) const { return Elem(i); }
  void AppendValue(T v) {
    values_.emplace_back(std::move(v));
    if constexpr (kNullable) valid_.push_back(1);
  }
  void AppendNull() {
    static_assert(kNullable, "plain vectors hold no nulls");
    values_.emplace_back();
    valid_.push_back(0);
  }
  // Removes the last n elements (n <= Len), for a builder that takes back a partial row.
  void Truncate(size_t n) {
    values_.resize(n);
    if constexpr (kNullable) valid_.resize(n);
  }

  void Append(const Value& v) override {
    if constexpr (kNullable) {
      const std::optional<T>* o = TakeOptional(v);
      if (o != nullptr && o->has_value()) {
        AppendValue(**o);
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
  }
  std::pair<Value, bool> ConcreteAt(size_t i) const override {
    Check(i);
    if (IsNull(i)) return {Value(T{}), false};
    return {Value(Elem(i)), true};
  }
  Value CopyAt(size_t i) const override { return At(i); }
  void Delete(size_t i) override {
    Check(i);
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
      const std::optional<T>* o = TakeOptional(v);
      const bool present = o != nullptr && o->has_value();
      values_.insert(values_.begin() + i, present ? Cell(**o) : Cell());
      valid_.insert(valid_.begin() + i, present);
    } else {
      values_.insert(values_.begin() + i, Cell(TakePlain(v)));
    }
  }
  size_t Len() const override { return values_.size(); }
  bool NilAt(size_t i) const override {
    Check(i);
    return IsNull(i);
  }
  Ref PointerAt(size_t i) override {
    Check(i);
    if constexpr (kNullable) {
      return Ref(NullableRef<T>{&Slot(i), &valid_[i]});
    } else {
      return Ref(&Slot(i));
    }
  }
  void Set(size_t i, const Value& v) override {
    Check(i);
    if constexpr (kNullable) {
      const std::optional<T>* o = TakeOptional(v);
      const bool present = o != nullptr && o->has_value();
      valid_[i] = present;
      Slot(i) = present ? **o : T{};
    } else {
      Slot(i) = TakePlain(v);
    }
  }
  void SetConcrete(size_t i, const Value& v) override {
    Check(i);
    Slot(i) = TakePlain(v);
    if constexpr (kNullable) valid_[i] = 1;
  }
  FieldType Type() const override { return kType; }

  std::unique_ptr<Vector> Clone() const override {
    auto out = std::make_unique<TypedVector>();
    out->values_ = values_;
    out->valid_ = valid_;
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

  Values values_;
  Validity valid_;
};

// A growable byte buffer for the texts of a column: appends are plain copies (no element-wise
// insertion and no zeroing of the room beyond the size), and its blocks come from
// bigbuf::Allocator.
class TextBytesBuffer {
 public:
  TextBytesBuffer() = default;
  TextBytesBuffer(const TextBytesBuffer& o) { Append(o.data(), o.size()); }
  TextBytesBuffer& operator=(const TextBytesBuffer& o) {
    if (this != &o) {
      size_ = 0;
      Append(o.data(), o.size());
    }
    return *this;
  }
  TextBytesBuffer(TextBytesBuffer&& o) noexcept { swap(o); }
  TextBytesBuffer& operator=(TextBytesBuffer&& o) noexcept {
    TextBytesBuffer(std::move(o)).swap(*this);
    return *this;
  }
  ~TextBytesBuffer() { Free(); }

  const char* data() const { return data_; }
  char* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  void reserve(size_t n) {
    if (n > cap_) Reallocate(n);
  }
  // Appends n bytes; p may point into this buffer.
  void Append(const char* p, size_t n) {
    if (n == 0) return;
    if (size_ + n > cap_) {
      AppendGrowing(p, n);
      return;
    }
    std::memcpy(data_ + size_, p, n);
    size_ += n;
  }
  // Removes n bytes at pos, moving the bytes after them down.
  void Erase(size_t pos, size_t n) {
    std::memmove(data_ + pos, data_ + pos + n, size_ - pos - n);
    size_ -= n;
  }
  // Inserts n bytes at pos (p must not point into this buffer).
  void Insert(size_t pos, const char* p, size_t n) {
    if (n == 0) return;
    if (size_ + n > cap_) Reallocate(std::max(size_ + n, cap_ * 2));
    std::memmove(data_ + pos + n, data_ + pos, size_ - pos);
    std::memcpy(data_ + pos, p, n);
    size_ += n;
  }
  // Shortens the buffer to n bytes (n <= size()).
  void Shrink(size_t n) { size_ = n; }
  void clear() { size_ = 0; }
  void swap(TextBytesBuffer& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

 private:
  // Appends into a larger block. p may point into the current block, which is freed only after
  // the copy.
  void AppendGrowing(const char* p, size_t n) {
    TextBytesBuffer grown;
    grown.Reallocate(std::max(size_ + n, cap_ * 2));
    if (size_ > 0) std::memcpy(grown.data_, data_, size_);
    std::memcpy(grown.data_ + size_, p, n);
    grown.size_ = size_ + n;
    swap(grown);
  }
  void Reallocate(size_t n) {
    char* fresh = bigbuf::Allocator<char>().allocate(n);
    if (size_ > 0) std::memcpy(fresh, data_, size_);
    Free();
    data_ = fresh;
    cap_ = n;
  }
  void Free() {
    if (data_ != nullptr) bigbuf::Allocator<char>().deallocate(data_, cap_);
    data_ = nullptr;
    cap_ = 0;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// The text of a string or raw JSON element.
inline std::string_view TextOf(const std::string& s) { return s; }
inline std::string_view TextOf(const RawJSON& j) { return j.bytes; }

// A text vector (strings or raw JSON). In its dense form, which it has from the start, the texts
// lie back to back in one byte buffer and element i ends at ends()[i] (it starts where element
// i - 1 ends; a null is an empty text), so building a column costs one copy of each text and an
// encoder copies the buffer whole. Setting, inserting or deleting an element other than the last
// moves the bytes after it. The first PointerAt turns the vector into its slot form, one T per
// element, so that the reference stays valid as its contract says; the vector keeps that form
// until it is cleared.
template <typename T, bool kNullable>
requires kIsTextKind<T>
class TypedVector<T, kNullable> final : public Vector, private VectorKind<T, kNullable> {
  using Kind = VectorKind<T, kNullable>;
  using Kind::TakeOptional;
  using Kind::TakePlain;

 public:
  using Kind::kIsNullable;
  using Kind::kType;
  using typename Kind::ElementType;
  using Cell = T;

  using Bytes = TextBytesBuffer;
  // End offsets are 32-bit, which is also the width of Arrow's offsets: a column whose texts
  // would exceed kMaxDenseBytes takes the slot form instead.
  using Ends = std::vector<uint32_t, bigbuf::Allocator<uint32_t>>;
  static constexpr size_t kMaxDenseBytes = std::numeric_limits<uint32_t>::max();
  using Slots = std::vector<T, bigbuf::Allocator<T>>;
  using Validity = std::vector<uint8_t, bigbuf::Allocator<uint8_t>>;

  TypedVector() = default;
  explicit TypedVector(size_t n) : ends_(n, 0) {
    if constexpr (kNullable) valid_.assign(n, 0);
  }

  // Whether the texts are in the dense form (bytes() and ends() describe them).
  bool dense() const { return !slotted_; }
  // The dense form's texts back to back, and the end offset of each element in them.
  std::string_view bytes() const { return {bytes_.data(), bytes_.size()}; }
  const Ends& ends() const { return ends_; }
  // One byte per element, 1 when present; empty for plain vectors.
  const Validity& validity() const { return valid_; }
  bool IsNull(size_t i) const {
    if constexpr (kNullable) return valid_[i] == 0;
    return false;
  }
  // The text of element i (empty for a null), valid until the vector changes; unchecked.
  std::string_view Get(size_t i) const {
    if (slotted_) return TextOf(slots_[i]);
    const size_t start = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + start, static_cast<size_t>(ends_[i] - start)};
  }
  // The total length of the texts, without a pass over them; absent in the slot form, whose
  // texts may be changed through references.
  std::optional<size_t> TextBytes() const {
    if (slotted_) return std::nullopt;
    return bytes_.size();
  }

  void AppendText(std::string_view s) {
    if (!slotted_ && !Fits(bytes_.size() + s.size())) {
      T copy = Make(s);  // s may be a text of this vector
      ToSlots();
      slots_.push_back(std::move(copy));
    } else if (slotted_) {
      slots_.push_back(Make(s));
    } else {
      bytes_.Append(s.data(), s.size());
      ends_.push_back(static_cast<uint32_t>(bytes_.size()));
    }
    if constexpr (kNullable) valid_.push_back(1);
  }
  void AppendValue(const T& v) { AppendText(TextOf(v)); }
  void AppendNull() {
    static_assert(kNullable, "plain vectors hold no nulls");
    if (slotted_) {
      slots_.emplace_back();
    } else {
      ends_.push_back(static_cast<uint32_t>(bytes_.size()));
    }
    valid_.push_back(0);
  }
  // Lowers the most text bytes the dense form holds (kMaxDenseBytes), so that tests can reach
  // the slot form the way a column of more than 4 GiB of text does.
  void SetMaxDenseBytesForTesting(size_t n) { max_dense_bytes_ = n; }
  // Reserves room for n more bytes of text in the dense form.
  void GrowBytes(size_t n) {
    if (!slotted_) bytes_.reserve(bytes_.size() + n);
  }
  // Removes the elements from n on (n <= Len), for a builder that takes back a partial row.
  void Truncate(size_t n) {
    if (slotted_) {
      slots_.resize(n);
    } else {
      ends_.resize(n);
      bytes_.Shrink(n == 0 ? 0 : ends_[n - 1]);
    }
    if constexpr (kNullable) valid_.resize(n);
  }

  void Append(const Value& v) override {
    if constexpr (kNullable) {
      const std::optional<T>* o = TakeOptional(v);
      if (o != nullptr && o->has_value()) {
        AppendValue(**o);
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
      return IsNull(i) ? Value(std::optional<T>()) : Value(std::optional<T>(Make(Get(i))));
    } else {
      return Value(Make(Get(i)));
    }
  }
  size_t Cap() const override { return slotted_ ? slots_.capacity() : ends_.capacity(); }
  void Clear() override {
    bytes_.clear();
    ends_.clear();
    Slots().swap(slots_);
    valid_.clear();
    slotted_ = false;
  }
  std::pair<Value, bool> ConcreteAt(size_t i) const override {
    Check(i);
    if (IsNull(i)) return {Value(T{}), false};
    return {Value(Make(Get(i))), true};
  }
  Value CopyAt(size_t i) const override { return At(i); }
  void Delete(size_t i) override {
    Check(i);
    if (slotted_) {
      slots_.erase(slots_.begin() + i);
    } else {
      Replace(i, {});
      ends_.erase(ends_.begin() + i);
    }
    if constexpr (kNullable) valid_.erase(valid_.begin() + i);
  }
  void Extend(int64_t n) override {
    if (n < 0) Panic(absl::StrCat("negative count ", n, " passed to Extend"));
    if (slotted_) {
      slots_.resize(slots_.size() + n);
    } else {
      ends_.resize(ends_.size() + n, static_cast<uint32_t>(bytes_.size()));
    }
    if constexpr (kNullable) valid_.resize(valid_.size() + n, 0);
  }
  void Grow(int64_t n) override {
    if (n <= 0) return;
    const size_t want = Len() + static_cast<size_t>(n);
    if (slotted_) {
      if (slots_.capacity() < want) slots_.reserve(want);
    } else if (ends_.capacity() < want) {
      ends_.reserve(want);
    }
    if constexpr (kNullable) {
      if (valid_.capacity() < want) valid_.reserve(want);
    }
  }
  void Insert(size_t i, const Value& v) override {
    if (i > Len()) Panic("Invalid index; vector length should be greater or equal to that index");
    std::string_view text;
    bool present = true;
    if constexpr (kNullable) {
      const std::optional<T>* o = TakeOptional(v);
      present = o != nullptr && o->has_value();
      if (present) text = TextOf(**o);
    } else {
      text = TextOf(TakePlain(v));
    }
    if (!slotted_ && !Fits(bytes_.size() + text.size())) {
      T copy = Make(text);  // text may be a text of this vector
      ToSlots();
      slots_.insert(slots_.begin() + i, std::move(copy));
    } else if (slotted_) {
      slots_.insert(slots_.begin() + i, Make(text));
    } else {
      // An empty element at i, then its text.
      const uint32_t start = i == 0 ? 0 : ends_[i - 1];
      ends_.insert(ends_.begin() + i, start);
      Replace(i, text);
    }
    if constexpr (kNullable) valid_.insert(valid_.begin() + i, present);
  }
  size_t Len() const override { return slotted_ ? slots_.size() : ends_.size(); }
  bool NilAt(size_t i) const override {
    Check(i);
    return IsNull(i);
  }
  Ref PointerAt(size_t i) override {
    Check(i);
    ToSlots();
    if constexpr (kNullable) {
      return Ref(NullableRef<T>{&slots_[i], &valid_[i]});
    } else {
      return Ref(&slots_[i]);
    }
  }
  void Set(size_t i, const Value& v) override {
    Check(i);
    if constexpr (kNullable) {
      const std::optional<T>* o = TakeOptional(v);
      const bool present = o != nullptr && o->has_value();
      SetText(i, present ? TextOf(**o) : std::string_view());
      valid_[i] = present;
    } else {
      SetText(i, TextOf(TakePlain(v)));
    }
  }
  void SetConcrete(size_t i, const Value& v) override {
    Check(i);
    SetText(i, TextOf(TakePlain(v)));
    if constexpr (kNullable) valid_[i] = 1;
  }
  FieldType Type() const override { return kType; }

  std::unique_ptr<Vector> Clone() const override {
    auto out = std::make_unique<TypedVector>();
    size_t total = 0;
    if (slotted_) {
      for (size_t i = 0; i < Len(); ++i) total += Get(i).size();
    }
    if (slotted_ && !out->Fits(total)) {
      out->slots_ = slots_;
      out->slotted_ = true;
    } else if (slotted_) {
      // The copy is dense: nobody holds a reference into it yet.
      out->Grow(static_cast<int64_t>(Len()));
      for (size_t i = 0; i < Len(); ++i) out->PushText(Get(i));
    } else {
      out->bytes_ = bytes_;
      out->ends_ = ends_;
    }
    out->valid_ = valid_;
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
    if constexpr (kNullable) {
      if (s.IsNull(i)) {
        AppendNull();
        return;
      }
    }
    AppendText(s.Get(i));
  }

 private:
  static T Make(std::string_view s) {
    if constexpr (std::is_same_v<T, RawJSON>) {
      return RawJSON{std::string(s)};
    } else {
      return std::string(s);
    }
  }
  void Check(size_t i) const {
    if (i >= Len()) PanicIndex(i, Len());
  }
  // Appends a text without its validity byte.
  void PushText(std::string_view s) {
    bytes_.Append(s.data(), s.size());
    ends_.push_back(static_cast<uint32_t>(bytes_.size()));
  }
  void SetText(size_t i, std::string_view s) {
    if (!slotted_ && !Fits(bytes_.size() - Get(i).size() + s.size())) {
      T copy = Make(s);  // s may be a text of this vector
      ToSlots();
      slots_[i] = std::move(copy);
    } else if (slotted_) {
      slots_[i] = Make(s);
    } else {
      Replace(i, s);
    }
  }
  // Whether texts of total bytes fit the dense form.
  bool Fits(size_t total) const { return total <= max_dense_bytes_; }
  // Replaces the text of element i in the dense form, moving the bytes after it.
  void Replace(size_t i, std::string_view s) {
    const uint32_t start = i == 0 ? 0 : ends_[i - 1];
    const size_t old_len = static_cast<size_t>(ends_[i] - start);
    if (s.size() == old_len) {
      if (!s.empty()) std::memmove(bytes_.data() + start, s.data(), s.size());
      return;
    }
    // s may point into bytes_ (a text of this vector): copy it before the buffer moves.
    const std::string copy(s);
    bytes_.Erase(static_cast<size_t>(start), old_len);
    bytes_.Insert(static_cast<size_t>(start), copy.data(), copy.size());
    // The caller has checked that the new total fits: the ends move by the difference, modulo
    // 2^32 as every end stays in range.
    const auto delta = static_cast<uint32_t>(copy.size() - old_len);
    for (size_t k = i; k < ends_.size(); ++k) ends_[k] += delta;
  }
  // Turns the dense form into one T per element.
  void ToSlots() {
    if (slotted_) return;
    Slots slots;
    slots.reserve(ends_.size());
    for (size_t i = 0; i < ends_.size(); ++i) slots.push_back(Make(Get(i)));
    slots_ = std::move(slots);
    Bytes().swap(bytes_);
    Ends().swap(ends_);
    slotted_ = true;
  }

  Bytes bytes_;
  Ends ends_;
  size_t max_dense_bytes_ = kMaxDenseBytes;
  Slots slots_;
  Validity valid_;
  bool slotted_ = false;
};

// A time column. In its dense form, which it has from the start, element i is nanos()[i], its
// Unix time in nanoseconds (the unit of the Arrow encoding), and the column's elements share one
// zone: the zone of the first present value stored (a zero value is the Unix epoch in UTC; nulls
// have no zone and hold 0). A column then costs 8 bytes a value and an encoder copies it whole.
// A value that the dense form cannot hold as it is (outside the int64 nanosecond range, with a
// part below a nanosecond, or in a zone other than the column's) and the first PointerAt turn the
// column into its slot form, one Time per element; it keeps that form until it is cleared. Both
// forms give the same elements, each with its own zone.
template <bool kNullable>
class TypedVector<Time, kNullable> final : public Vector, private VectorKind<Time, kNullable> {
  using Kind = VectorKind<Time, kNullable>;
  using Kind::TakeOptional;
  using Kind::TakePlain;

 public:
  using Kind::kIsNullable;
  using Kind::kType;
  using typename Kind::ElementType;
  using Cell = Time;

  using Nanos = std::vector<int64_t, bigbuf::Allocator<int64_t>>;
  using Slots = std::vector<Time, bigbuf::Allocator<Time>>;
  using Validity = std::vector<uint8_t, bigbuf::Allocator<uint8_t>>;

  TypedVector() = default;
  explicit TypedVector(size_t n) : nanos_(n, 0) {
    if constexpr (kNullable) valid_.assign(n, 0);
    // The elements of a plain vector are zero values: present, in UTC.
    if (!kNullable && n > 0) zone_set_ = true;
  }

  // Whether the elements are in the dense form (nanos() and zone() describe them).
  bool dense() const { return !slotted_; }
  // The dense form's Unix nanoseconds, one per element (0 for a null).
  const Nanos& nanos() const { return nanos_; }
  // The zone of the dense form's elements (UTC while no present value has been stored).
  absl::TimeZone zone() const { return zone_; }
  // One byte per element, 1 when present; empty for plain vectors.
  const Validity& validity() const { return valid_; }
  bool IsNull(size_t i) const {
    if constexpr (kNullable) return valid_[i] == 0;
    return false;
  }
  // Element i as stored (the zero value for a null); unchecked.
  Time Get(size_t i) const {
    if (slotted_) return slots_[i];
    if (IsNull(i)) return Time();
    return Time(absl::FromUnixNanos(nanos_[i]), zone_);
  }

  void AppendValue(const Time& t) { Push(t, true); }
  void AppendNull() {
    static_assert(kNullable, "plain vectors hold no nulls");
    if (slotted_) {
      slots_.emplace_back();
    } else {
      nanos_.push_back(0);
    }
    valid_.push_back(0);
  }
  // Appends the present time ns nanoseconds after the Unix epoch, in zone.
  void AppendUnixNanos(int64_t ns, absl::TimeZone zone) {
    if (slotted_ || !TakeZone(zone)) {
      AppendValue(Time(absl::FromUnixNanos(ns), zone));
      return;
    }
    nanos_.push_back(ns);
    if constexpr (kNullable) valid_.push_back(1);
  }
  // Removes the elements from n on (n <= Len), for a builder that takes back a partial row.
  void Truncate(size_t n) {
    if (slotted_) {
      slots_.resize(n);
    } else {
      nanos_.resize(n);
      if (n == 0) zone_set_ = false;
    }
    if constexpr (kNullable) valid_.resize(n);
  }

  void Append(const Value& v) override {
    if constexpr (kNullable) {
      const std::optional<Time>* o = TakeOptional(v);
      if (o != nullptr && o->has_value()) {
        AppendValue(**o);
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
      return IsNull(i) ? Value(std::optional<Time>()) : Value(std::optional<Time>(Get(i)));
    } else {
      return Value(Get(i));
    }
  }
  size_t Cap() const override { return slotted_ ? slots_.capacity() : nanos_.capacity(); }
  // Keeps the room for as many elements as the vector had (in the dense form).
  void Clear() override {
    nanos_.clear();
    if (slotted_) {
      const size_t cap = slots_.capacity();
      Slots().swap(slots_);
      nanos_.reserve(cap);
    }
    valid_.clear();
    ResetForm();
  }
  std::pair<Value, bool> ConcreteAt(size_t i) const override {
    Check(i);
    if (IsNull(i)) return {Value(Time()), false};
    return {Value(Get(i)), true};
  }
  Value CopyAt(size_t i) const override { return At(i); }
  void Delete(size_t i) override {
    Check(i);
    if (slotted_) {
      slots_.erase(slots_.begin() + i);
    } else {
      nanos_.erase(nanos_.begin() + i);
    }
    if constexpr (kNullable) valid_.erase(valid_.begin() + i);
  }
  void Extend(int64_t n) override {
    if (n < 0) Panic(absl::StrCat("negative count ", n, " passed to Extend"));
    const size_t len = Len() + static_cast<size_t>(n);
    if constexpr (!kNullable) {
      // Zero values: present, in UTC.
      int64_t ns = 0;
      if (n > 0 && !slotted_ && !Fits(Time(), true, &ns)) ToSlots();
    }
    if (slotted_) {
      slots_.resize(len);
    } else {
      nanos_.resize(len, 0);
    }
    if constexpr (kNullable) valid_.resize(len, 0);
  }
  void Grow(int64_t n) override {
    if (n <= 0) return;
    const size_t want = Len() + static_cast<size_t>(n);
    if (slotted_) {
      if (slots_.capacity() < want) slots_.reserve(want);
    } else if (nanos_.capacity() < want) {
      nanos_.reserve(want);
    }
    if constexpr (kNullable) {
      if (valid_.capacity() < want) valid_.reserve(want);
    }
  }
  void Insert(size_t i, const Value& v) override {
    if (i > Len()) Panic("Invalid index; vector length should be greater or equal to that index");
    Time t;
    bool present = true;
    if constexpr (kNullable) {
      const std::optional<Time>* o = TakeOptional(v);
      present = o != nullptr && o->has_value();
      if (present) t = **o;
    } else {
      t = TakePlain(v);
    }
    int64_t ns = 0;
    if (!slotted_ && Fits(t, present, &ns)) {
      nanos_.insert(nanos_.begin() + i, ns);
    } else {
      ToSlots();
      slots_.insert(slots_.begin() + i, t);
    }
    if constexpr (kNullable) valid_.insert(valid_.begin() + i, present);
  }
  size_t Len() const override { return slotted_ ? slots_.size() : nanos_.size(); }
  bool NilAt(size_t i) const override {
    Check(i);
    return IsNull(i);
  }
  Ref PointerAt(size_t i) override {
    Check(i);
    ToSlots();
    if constexpr (kNullable) {
      return Ref(NullableRef<Time>{&slots_[i], &valid_[i]});
    } else {
      return Ref(&slots_[i]);
    }
  }
  void Set(size_t i, const Value& v) override {
    Check(i);
    if constexpr (kNullable) {
      const std::optional<Time>* o = TakeOptional(v);
      if (o != nullptr && o->has_value()) {
        Store(i, **o, true);
      } else {
        Store(i, Time(), false);
      }
    } else {
      Store(i, TakePlain(v), true);
    }
  }
  void SetConcrete(size_t i, const Value& v) override {
    Check(i);
    Store(i, TakePlain(v), true);
  }
  FieldType Type() const override { return kType; }

  std::unique_ptr<Vector> Clone() const override {
    auto out = std::make_unique<TypedVector>();
    out->valid_ = valid_;
    if (!slotted_) {
      out->nanos_ = nanos_;
      out->zone_ = zone_;
      out->zone_set_ = zone_set_;
      return out;
    }
    // The copy is dense when its elements allow: nobody holds a reference into it yet.
    out->nanos_.reserve(slots_.size());
    for (size_t i = 0; i < slots_.size(); ++i) {
      int64_t ns = 0;
      if (!out->Fits(slots_[i], !IsNull(i), &ns)) {
        Nanos().swap(out->nanos_);
        out->slots_ = slots_;
        out->slotted_ = true;
        return out;
      }
      out->nanos_.push_back(ns);
    }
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
    if (!s.slotted_ && !s.IsNull(i)) {
      AppendUnixNanos(s.nanos_[i], s.zone_);
    } else {
      Push(s.Get(i), !s.IsNull(i));
    }
  }

 private:
  void Check(size_t i) const {
    if (i >= Len()) PanicIndex(i, Len());
  }
  // Whether a present value in zone may join the dense form; the first one gives the column its
  // zone.
  bool TakeZone(const absl::TimeZone& zone) {
    if (zone_set_) return zone == zone_;
    zone_ = zone;
    zone_set_ = true;
    return true;
  }
  // Whether the dense form holds the stored value t of an element exactly, and its nanoseconds.
  // A null's stored value is the zero value (anything else, written through a reference in the
  // slot form, stays in that form).
  bool Fits(const Time& t, bool present, int64_t* ns) {
    const absl::Duration since = t.instant - absl::UnixEpoch();
    *ns = absl::ToInt64Nanoseconds(since);  // saturates outside the int64 range
    if (absl::Nanoseconds(*ns) != since) return false;
    if (!present) return *ns == 0 && t.zone == absl::UTCTimeZone();
    return TakeZone(t.zone);
  }
  void Push(const Time& t, bool present) {
    int64_t ns = 0;
    if (!slotted_ && Fits(t, present, &ns)) {
      nanos_.push_back(ns);
    } else {
      ToSlots();
      slots_.push_back(t);
    }
    if constexpr (kNullable) valid_.push_back(present);
  }
  void Store(size_t i, const Time& t, bool present) {
    int64_t ns = 0;
    if (!slotted_ && Fits(t, present, &ns)) {
      nanos_[i] = ns;
    } else {
      ToSlots();
      slots_[i] = t;
    }
    if constexpr (kNullable) valid_[i] = present;
  }
  // Turns the dense form into one Time per element.
  void ToSlots() {
    if (slotted_) return;
    Slots slots;
    slots.reserve(nanos_.size());
    for (size_t i = 0; i < nanos_.size(); ++i) slots.push_back(Get(i));
    slots_ = std::move(slots);
    Nanos().swap(nanos_);
    slotted_ = true;
  }
  void ResetForm() {
    slotted_ = false;
    zone_ = absl::UTCTimeZone();
    zone_set_ = false;
  }

  Nanos nanos_;
  absl::TimeZone zone_ = absl::UTCTimeZone();
  bool zone_set_ = false;
  Slots slots_;
  Validity valid_;
  bool slotted_ = false;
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
