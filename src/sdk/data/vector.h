// The vector family: typed, growable column storage for one element kind.
//
// There are 30 vectors, one per FieldType: TypedVector<T, false> holds plain values of kind T,
// TypedVector<T, true> holds optional values (a null is an absent element). They share one
// implementation of the vector rules (values, nulls and indexes) over the storage of their kind,
// so that encoders can walk a column in one pass:
//   - numbers, bools and enum indexes: one slot per element, contiguous (plain_store.h);
//   - strings and raw JSON: the texts back to back in one byte buffer with the end offset of
//     each, as Arrow lays them out (text_store.h);
//   - times: Unix nanoseconds with one zone for the column (time_store.h).
// Nullable vectors add one validity byte per element (1 = present); a null holds the zero value.
//
// A text or time column keeps its dense form until a reference to a slot is asked for
// (PointerAt), or a value comes that the form cannot hold (texts beyond 4 GiB in all; a time
// outside the int64 nanosecond range, below a nanosecond or in a second zone): the column then
// holds its elements as slots, one object each (plain_store.h), until it is cleared. Both forms
// give the same elements.
//
// Values pass through the `Vector` interface as `Value`. A value of the wrong kind, an index out
// of range or a negative count throws ProgrammingError (see panic.h) and leaves the vector
// unchanged. The set of vectors is closed: only TypedVector implements Vector.
//
// Thread safety: none; a vector belongs to one field and one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/bigbuf.h"
#include "sdk/data/field_type.h"
#include "sdk/data/panic.h"
#include "sdk/data/plain_store.h"
#include "sdk/data/text_store.h"
#include "sdk/data/time_store.h"
#include "sdk/data/value.h"

namespace tv::data {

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
  // Appends a copy of element i of src, which must have the same type (else throws); src may be
  // this vector.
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

// The storage of the elements of kind T. A storage keeps this contract, on which TypedVector
// builds the vector rules (it checks the indexes and keeps the validity bytes):
//   Item                    what Get hands out: the element, or a view of it valid until the
//                           storage changes; ItemOf(element) and ElementOf(item) convert.
//   Get(i)                  element i (a dense form holds a null as the zero value, which the
//                           vector gives out instead);
//   size, capacity, reserve(n), clear, Truncate(n), Erase(i);
//   Push(x, present), Put(i, x, present), InsertAt(i, x, present), Extend(n, present)
//                           store the item x (or n zero values) and return true; a dense form
//                           that cannot hold the result returns false and changes nothing.
//                           present is false for a null, whose x is the zero value.
template <typename T>
struct StoreFor {
  using type = PlainStore<T>;
};
template <>
struct StoreFor<std::string> {
  using type = TextStore<std::string>;
};
template <>
struct StoreFor<RawJSON> {
  using type = TextStore<RawJSON>;
};
template <>
struct StoreFor<Time> {
  using type = TimeStore;
};

template <typename T, bool kNullable>
class TypedVector final : public Vector, private VectorKind<T, kNullable> {
  using Kind = VectorKind<T, kNullable>;
  using Kind::TakeOptional;
  using Kind::TakePlain;
  using Store = typename StoreFor<T>::type;
  // The slot form: one object per element.
  using Slots = PlainStore<T>;
  // Whether the elements start in a dense form other than slots (texts and times).
  static constexpr bool kDense = !std::is_same_v<Store, Slots>;
  static constexpr bool kIsTime = std::is_same_v<T, Time>;

 public:
  using Kind::kIsNullable;
  using Kind::kType;
  using typename Kind::ElementType;
  using Cell = typename Slots::Cell;
  // Element storage: large blocks are backed by huge pages and reused (core/bigbuf.h).
  using Values = typename Slots::Values;
  using Validity = std::vector<uint8_t, bigbuf::Allocator<uint8_t>>;
  // What Get hands out: the element (numbers, bools, enum indexes, times) or a view of its text.
  using Item = typename Store::Item;
  // Text kinds: the most text bytes the dense form holds; more take slots.
  static constexpr size_t kMaxDenseBytes = kMaxDenseTextBytes;

  TypedVector() = default;
  explicit TypedVector(size_t n) { ExtendBy(n); }

  // One byte per element, 1 when present; empty for plain vectors.
  const Validity& validity() const { return valid_; }
  bool IsNull(size_t i) const {
    if constexpr (kNullable) return valid_[i] == 0;
    return false;
  }
  // Element i as stored (the zero value for a null); unchecked.
  Item Get(size_t i) const {
    if constexpr (kDense) {
      if (!slotted_) return IsNull(i) ? Item() : store_.Get(i);
    }
    return Store::ItemOf(slots().Get(i));
  }
  void AppendValue(const T& v) { AppendItem(Store::ItemOf(v), true); }
  void AppendNull() {
    static_assert(kNullable, "plain vectors hold no nulls");
    AppendItem(Zero(), false);
  }
  // Removes the elements from n on (n <= Len), for a builder that takes back a partial row.
  void Truncate(size_t n) {
    Elements([n](auto& s) { s.Truncate(n); });
    if constexpr (kNullable) valid_.resize(n);
  }

  // Numbers, bools and enum indexes: the values, one per element (the zero value for a null).
  const Values& values() const requires(!kDense) { return store_.values(); }

  // Texts and times: whether the elements are in the dense form, which the accessors below
  // describe.
  bool dense() const requires kDense { return !slotted_; }

  // Texts: the dense form's texts back to back, and the end offset of each element in them.
  std::string_view bytes() const requires kIsTextKind<T> { return store_.bytes(); }
  const auto& ends() const requires kIsTextKind<T> { return store_.ends(); }
  // The total length of the texts, without a pass over them; absent in the slot form, whose
  // texts may be changed through references.
  std::optional<size_t> TextBytes() const requires kIsTextKind<T> {
    if (slotted_) return std::nullopt;
    return store_.bytes().size();
  }
  void AppendText(std::string_view s) requires kIsTextKind<T> { AppendItem(s, true); }
  // Reserves room for n more bytes of text in the dense form.
  void GrowBytes(size_t n) requires kIsTextKind<T> {
    if (!slotted_) store_.ReserveBytes(n);
  }
  // Lowers the most text bytes the dense form holds (kMaxDenseBytes), so that tests can reach
  // the slot form the way a column of more than 4 GiB of text does.
  void SetMaxDenseBytesForTesting(size_t n) requires kIsTextKind<T> {
    store_.SetMaxBytesForTesting(n);
  }

  // Times: the dense form's Unix nanoseconds, one per element (0 for a null), and their zone
  // (UTC while no present value has been stored).
  const auto& nanos() const requires kIsTime { return store_.nanos(); }
  absl::TimeZone zone() const requires kIsTime { return store_.zone(); }
  // Appends the present time ns nanoseconds after the Unix epoch, in zone.
  void AppendUnixNanos(int64_t ns, absl::TimeZone zone) requires kIsTime {
    if (slotted_ || !store_.PushNanos(ns, zone)) {
      AppendValue(Time(absl::FromUnixNanos(ns), zone));
    } else if constexpr (kNullable) {
      valid_.push_back(1);
    }
  }

  void Append(const Value& v) override {
    auto [x, present] = Take(v);
    AppendItem(x, present);
  }
  Value At(size_t i) const override {
    Check(i);
    if constexpr (kNullable) {
      if (IsNull(i)) return Value(std::optional<T>());
      return Value(std::optional<T>(Store::ElementOf(Get(i))));
    } else {
      return Value(T(Store::ElementOf(Get(i))));
    }
  }
  size_t Cap() const override {
    return Elements([](const auto& s) { return s.capacity(); });
  }
  // Keeps the room for as many elements as the vector had (in the dense form).
  void Clear() override {
    if constexpr (kDense) {
      if (slotted_) {
        const size_t cap = slots_.capacity();
        slots_ = Slots();
        slotted_ = false;
        store_.reserve(cap);
      }
    }
    store_.clear();
    valid_.clear();
  }
  std::pair<Value, bool> ConcreteAt(size_t i) const override {
    Check(i);
    if (IsNull(i)) return {Value(T{}), false};
    return {Value(T(Store::ElementOf(Get(i)))), true};
  }
  Value CopyAt(size_t i) const override { return At(i); }
  void Delete(size_t i) override {
    Check(i);
    Elements([i](auto& s) { s.Erase(i); });
    if constexpr (kNullable) valid_.erase(valid_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  void Extend(int64_t n) override {
    if (n < 0) Panic(absl::StrCat("negative count ", n, " passed to Extend"));
    ExtendBy(static_cast<size_t>(n));
  }
  void Grow(int64_t n) override {
    if (n <= 0) return;
    const size_t want = Len() + static_cast<size_t>(n);
    Elements([want](auto& s) {
      if (s.capacity() < want) s.reserve(want);
    });
    if constexpr (kNullable) {
      if (valid_.capacity() < want) valid_.reserve(want);
    }
  }
  void Insert(size_t i, const Value& v) override {
    if (i > Len()) Panic("Invalid index; vector length should be greater or equal to that index");
    auto [x, present] = Take(v);
    InsertItem(i, x, present);
  }
  size_t Len() const override {
    return Elements([](const auto& s) { return s.size(); });
  }
  bool NilAt(size_t i) const override {
    Check(i);
    return IsNull(i);
  }
  // Texts and times turn into their slot form first, for good: a slot reference needs an object
  // of its own.
  Ref PointerAt(size_t i) override {
    Check(i);
    Slots& s = ToSlots();
    if constexpr (kNullable) {
      return Ref(NullableRef<T>{&s.Slot(i), &valid_[i]});
    } else {
      return Ref(&s.Slot(i));
    }
  }
  void Set(size_t i, const Value& v) override {
    Check(i);
    auto [x, present] = Take(v);
    Put(i, x, present);
  }
  void SetConcrete(size_t i, const Value& v) override {
    Check(i);
    Put(i, Store::ItemOf(TakePlain(v)), true);
  }
  FieldType Type() const override { return kType; }

  std::unique_ptr<Vector> Clone() const override {
    auto out = std::make_unique<TypedVector>();
    out->valid_ = valid_;
    if constexpr (kDense) {
      if (slotted_) {
        // The copy is dense where its elements allow: nobody holds a reference into it yet.
        out->store_.reserve(slots_.size());
        for (size_t i = 0; i < slots_.size(); ++i) {
          if (!out->store_.Push(Store::ItemOf(slots_.Get(i)), !IsNull(i))) {
            out->TakeSlots(Slots(slots_));
            break;
          }
        }
        return out;
      }
    }
    out->store_ = store_;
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
    AppendItem(s.Get(i), !s.IsNull(i));
  }

 private:
  void Check(size_t i) const {
    if (i >= Len()) PanicIndex(i, Len());
  }
  static Item Zero() {
    static const T zero{};
    return Store::ItemOf(zero);
  }
  // The element that v holds and whether it is present (a null gives the zero value).
  std::pair<Item, bool> Take(const Value& v) const {
    if constexpr (kNullable) {
      const std::optional<T>* o = TakeOptional(v);
      if (o != nullptr && o->has_value()) return {Store::ItemOf(**o), true};
      return {Zero(), false};
    } else {
      return {Store::ItemOf(TakePlain(v)), true};
    }
  }

  // The elements as slots: a dense column's second form, or the plain storage itself.
  bool slotted() const {
    if constexpr (kDense) return slotted_;
    return true;
  }
  Slots& slots() {
    if constexpr (kDense) {
      return slots_;
    } else {
      return store_;
    }
  }
  const Slots& slots() const {
    if constexpr (kDense) {
      return slots_;
    } else {
      return store_;
    }
  }
  // Calls f with the storage that holds the elements now.
  template <typename F>
  decltype(auto) Elements(F&& f) {
    if (slotted()) return f(slots());
    return f(store_);
  }
  template <typename F>
  decltype(auto) Elements(F&& f) const {
    if (slotted()) return f(slots());
    return f(store_);
  }
  // x as the storage s takes it: as it is for the storage of its kind, an element of its own for
  // slots.
  template <typename S>
  static decltype(auto) In(const S&, Item x) {
    if constexpr (std::is_same_v<S, Store>) {
      return x;
    } else {
      return Store::ElementOf(x);
    }
  }
  // Applies write(storage) to the elements: to the dense form while it holds the result (write
  // returns false and changes nothing where it does not), else to the slots, which the column
  // keeps from then on. The item written may be a view of the dense form: that form is let go
  // only after the write.
  template <typename W>
  void Write(W&& write) {
    if constexpr (kDense) {
      if (!slotted_) {
        if (write(store_)) return;
        Slots slots = DenseAsSlots();
        write(slots);
        TakeSlots(std::move(slots));
        return;
      }
    }
    write(slots());
  }
  Slots DenseAsSlots() const {
    Slots out;
    out.reserve(store_.size());
    for (size_t i = 0; i < store_.size(); ++i) out.Push(Store::ElementOf(Get(i)), !IsNull(i));
    return out;
  }
  void TakeSlots(Slots&& s) {
    if constexpr (kDense) {
      slots_ = std::move(s);
      store_.Release();
      slotted_ = true;
    }
  }
  // The slots, which a dense column turns into for good (until it is cleared).
  Slots& ToSlots() {
    if constexpr (kDense) {
      if (!slotted_) TakeSlots(DenseAsSlots());
    }
    return slots();
  }

  // The one way each change reaches the elements and their validity.
  void AppendItem(Item x, bool present) {
    Write([&](auto& s) { return s.Push(In(s, x), present); });
    if constexpr (kNullable) valid_.push_back(present);
  }
  void InsertItem(size_t i, Item x, bool present) {
    Write([&](auto& s) { return s.InsertAt(i, In(s, x), present); });
    if constexpr (kNullable) {
      valid_.insert(valid_.begin() + static_cast<std::ptrdiff_t>(i), present);
    }
  }
  void Put(size_t i, Item x, bool present) {
    Write([&](auto& s) { return s.Put(i, In(s, x), present); });
    if constexpr (kNullable) valid_[i] = present;
  }
  // Appends n nulls, or zero values in a plain vector.
  void ExtendBy(size_t n) {
    Write([&](auto& s) { return s.Extend(n, !kNullable); });
    if constexpr (kNullable) valid_.resize(valid_.size() + n, 0);
  }

  Store store_;
  Validity valid_;
  // Texts and times: their slot form, in use from the first reference or value that the dense
  // form cannot hold until the column is cleared.
  struct NoSlots {};
  [[no_unique_address]] std::conditional_t<kDense, Slots, NoSlots> slots_;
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
