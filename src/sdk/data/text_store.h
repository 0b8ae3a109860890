// Dense storage of a text column (strings or raw JSON), laid out as Arrow lays out a text column:
// the texts lie back to back in one byte buffer and element i ends at ends()[i] (it starts where
// element i - 1 ends; a null is an empty text). Building a column costs one copy of each text and
// an encoder copies the buffer and the ends whole. Setting, inserting or deleting an element other
// than the last moves the bytes after it.
//
// End offsets are 32-bit, which is also the width of Arrow's offsets: texts of more than
// kMaxDenseTextBytes in all do not fit, and the column holds them as slots instead (vector.h).
// It keeps the storage contract told in vector.h. Indexes are unchecked; not thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/bigbuf.h"
#include "sdk/data/value.h"

namespace tv::data {

// Element kinds held as text (Utf8 / Binary in Arrow): strings and raw JSON.
template <typename T>
inline constexpr bool kIsTextKind = std::is_same_v<T, std::string> || std::is_same_v<T, RawJSON>;

// The text of a string or raw JSON element.
inline std::string_view TextOf(const std::string& s) { return s; }
inline std::string_view TextOf(const RawJSON& j) { return j.bytes; }

// The most text bytes a dense text column holds.
inline constexpr size_t kMaxDenseTextBytes = std::numeric_limits<uint32_t>::max();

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

template <typename T>
class TextStore {
  static_assert(kIsTextKind<T>);

 public:
  using Ends = std::vector<uint32_t, bigbuf::Allocator<uint32_t>>;
  // What Get hands out: a view of the text, valid until the storage changes.
  using Item = std::string_view;

  static std::string_view ItemOf(const T& element) { return TextOf(element); }
  static T ElementOf(std::string_view text) {
    if constexpr (std::is_same_v<T, RawJSON>) {
      return RawJSON{std::string(text)};
    } else {
      return std::string(text);
    }
  }

  // The texts back to back, and the end offset of each element in them.
  std::string_view bytes() const { return {bytes_.data(), bytes_.size()}; }
  const Ends& ends() const { return ends_; }

  size_t size() const { return ends_.size(); }
  size_t capacity() const { return ends_.capacity(); }
  void reserve(size_t n) { ends_.reserve(n); }
  // Reserves room for n more bytes of text.
  void ReserveBytes(size_t n) { bytes_.reserve(bytes_.size() + n); }
  void clear() {
    bytes_.clear();
    ends_.clear();
  }
  // Frees the memory of the elements, which are gone.
  void Release() {
    TextBytesBuffer().swap(bytes_);
    Ends().swap(ends_);
  }
  // Lowers the most text bytes held (kMaxDenseTextBytes), so that tests can reach the limit.
  void SetMaxBytesForTesting(size_t n) { max_bytes_ = n; }

  std::string_view Get(size_t i) const {
    const size_t start = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + start, static_cast<size_t>(ends_[i] - start)};
  }

  // Every change takes a text that may be a view of this storage's own bytes.
  bool Push(std::string_view s, bool /*present*/) {
    if (!Fits(bytes_.size() + s.size())) return false;
    bytes_.Append(s.data(), s.size());
    ends_.push_back(static_cast<uint32_t>(bytes_.size()));
    return true;
  }
  bool Put(size_t i, std::string_view s, bool /*present*/) {
    if (!Fits(bytes_.size() - Get(i).size() + s.size())) return false;
    Replace(i, s);
    return true;
  }
  bool InsertAt(size_t i, std::string_view s, bool /*present*/) {
    if (!Fits(bytes_.size() + s.size())) return false;
    // An empty element at i, then its text.
    const uint32_t start = i == 0 ? 0 : ends_[i - 1];
    ends_.insert(ends_.begin() + static_cast<std::ptrdiff_t>(i), start);
    Replace(i, s);
    return true;
  }
  // Appends n empty texts.
  bool Extend(size_t n, bool /*present*/) {
    ends_.resize(ends_.size() + n, static_cast<uint32_t>(bytes_.size()));
    return true;
  }
  void Erase(size_t i) {
    Replace(i, {});
    ends_.erase(ends_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  void Truncate(size_t n) {
    ends_.resize(n);
    bytes_.Shrink(n == 0 ? 0 : ends_[n - 1]);
  }

 private:
  bool Fits(size_t total) const { return total <= max_bytes_; }
  // Replaces the text of element i, moving the bytes after it; the new total fits.
  void Replace(size_t i, std::string_view s) {
    const uint32_t start = i == 0 ? 0 : ends_[i - 1];
    const size_t old_len = static_cast<size_t>(ends_[i] - start);
    if (s.size() == old_len) {
      if (!s.empty()) std::memmove(bytes_.data() + start, s.data(), s.size());
      return;
    }
    // s may point into the bytes: copy it before they move.
    const std::string copy(s);
    bytes_.Erase(static_cast<size_t>(start), old_len);
    bytes_.Insert(static_cast<size_t>(start), copy.data(), copy.size());
    // The ends move by the difference, modulo 2^32 as every end stays in range.
    const auto delta = static_cast<uint32_t>(copy.size() - old_len);
    for (size_t k = i; k < ends_.size(); ++k) ends_[k] += delta;
  }

  TextBytesBuffer bytes_;
  Ends ends_;
  size_t max_bytes_ = kMaxDenseTextBytes;
};

}  // namespace tv::data
