#include "sdk/data/arrow.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "File_generated.h"
#include "Message_generated.h"
#include "Schema_generated.h"
#include "absl/strings/str_cat.h"
#include "core/bigbuf.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "flatbuffers/flatbuffers.h"

namespace tv::data {

static_assert(std::endian::native == std::endian::little,
              "the Arrow writer copies native little-endian values");

namespace fb = org::apache::arrow::flatbuf;

namespace {

constexpr char kMagic[] = "ARROW1";
constexpr uint32_t kContinuation = 0xFFFFFFFF;

size_t Pad8(size_t n) { return (n + 7) & ~size_t{7}; }

using KV = std::pair<std::string, std::string>;

struct FieldPlan {
  const Field* field = nullptr;
  std::vector<KV> metadata;  // ascending keys
  // Body layout (offsets relative to the body start).
  bool nullable = false;
  bool var_width = false;  // Utf8 / Binary: offsets + data
  int64_t null_count = 0;
  size_t validity_off = 0, validity_len = 0;
  size_t offsets_off = 0, offsets_len = 0;
  size_t data_off = 0, data_len = 0;
};

// Where an encoding is written: one string, or pieces in which each large buffer of a column is
// a view of the column's storage, held by `keep`; the small parts are gathered in strings between
// the views. The bytes are the same either way.
class Out {
 public:
  explicit Out(std::string& s) : str_(s) {}
  Out(std::string& s, std::vector<Piece>* pieces, std::shared_ptr<const void> keep)
      : str_(s), pieces_(pieces), keep_(std::move(keep)) {}

  // The bytes written since the last view.
  std::string& str() { return str_; }
  // All bytes written so far.
  size_t size() const { return viewed_ + str_.size(); }
  bool pieces() const { return pieces_ != nullptr; }

  // Appends n bytes of a column's storage, which stays as it is while the encoding is in use.
  void Storage(const void* p, size_t n) {
    // Below this size a copy costs less than a piece of its own.
    constexpr size_t kViewFrom = 4096;
    if (pieces_ == nullptr || n < kViewFrom) {
      str_.append(static_cast<const char*>(p), n);
      return;
    }
    viewed_ += str_.size() + n;
    Close();
    Piece v;
    v.view = std::string_view(static_cast<const char*>(p), n);
    v.keep = keep_;
    pieces_->push_back(std::move(v));
  }
  // Ends the encoding: the bytes after the last view become the last piece.
  void Close() {
    if (pieces_ == nullptr || str_.empty()) return;
    Piece own;
    own.owned = std::move(str_);
    str_.clear();
    pieces_->push_back(std::move(own));
  }

 private:
  std::string& str_;
  std::vector<Piece>* pieces_ = nullptr;
  std::shared_ptr<const void> keep_;
  size_t viewed_ = 0;  // bytes written before str_ (pieces only)
};

flatbuffers::Offset<void> BuildType(flatbuffers::FlatBufferBuilder& b, FieldType t,
                                    fb::Type* kind) {
  auto int_type = [&](int bits, bool is_signed) {
    *kind = fb::Type_Int;
    return fb::CreateInt(b, bits, is_signed).Union();
  };
  switch (NonNullableType(t)) {
    case FieldTypeInt8:
      return int_type(8, true);
    case FieldTypeInt16:
      return int_type(16, true);
    case FieldTypeInt32:
      return int_type(32, true);
    case FieldTypeInt64:
      return int_type(64, true);
    case FieldTypeUint8:
      return int_type(8, false);
    case FieldTypeUint16:
      return int_type(16, false);
    case FieldTypeUint32:
      return int_type(32, false);
    case FieldTypeUint64:
      return int_type(64, false);
    case FieldTypeEnum:
      return int_type(16, false);
    case FieldTypeFloat32:
      *kind = fb::Type_FloatingPoint;
      return fb::CreateFloatingPoint(b, fb::Precision_SINGLE).Union();
    case FieldTypeFloat64:
      *kind = fb::Type_FloatingPoint;
      return fb::CreateFloatingPoint(b, fb::Precision_DOUBLE).Union();
    case FieldTypeString:
      *kind = fb::Type_Utf8;
      return fb::CreateUtf8(b).Union();
    case FieldTypeBool:
      *kind = fb::Type_Bool;
      return fb::CreateBool(b).Union();
    case FieldTypeTime:
      *kind = fb::Type_Timestamp;
      return fb::CreateTimestamp(b, fb::TimeUnit_NANOSECOND).Union();
    case FieldTypeJSON:
    default:
      *kind = fb::Type_Binary;
      return fb::CreateBinary(b).Union();
  }
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> BuildMetadata(
    flatbuffers::FlatBufferBuilder& b, const std::vector<KV>& kvs) {
  std::vector<flatbuffers::Offset<fb::KeyValue>> out;
  out.reserve(kvs.size());
  for (const auto& [k, v] : kvs) {
    auto ko = b.CreateString(k);
    auto vo = b.CreateString(v);
    out.push_back(fb::CreateKeyValue(b, ko, vo));
  }
  return b.CreateVector(out);
}

flatbuffers::Offset<fb::Schema> BuildSchema(flatbuffers::FlatBufferBuilder& b,
                                            const std::vector<FieldPlan>& plans,
                                            const std::vector<KV>& schema_meta) {
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  fields.reserve(plans.size());
  for (const FieldPlan& p : plans) {
    auto name = b.CreateString(p.field->name);
    fb::Type kind;
    auto type = BuildType(b, p.field->Type(), &kind);
    auto children = b.CreateVector(std::vector<flatbuffers::Offset<fb::Field>>());
    auto meta = BuildMetadata(b, p.metadata);
    fields.push_back(fb::CreateField(b, name, p.nullable, kind, type, 0, children, meta));
  }
  auto fv = b.CreateVector(fields);
  auto mv = BuildMetadata(b, schema_meta);
  return fb::CreateSchema(b, fb::Endianness_Little, fv, mv);
}

// Appends one encapsulated message (marker, length, flatbuffer, padding); returns the metadata
// length including the 8-byte prefix.
int32_t AppendMessage(std::string* out, const flatbuffers::FlatBufferBuilder& b) {
  size_t fb_len = b.GetSize();
  size_t padded = Pad8(8 + fb_len) - 8;
  uint32_t marker = kContinuation;
  int32_t len = static_cast<int32_t>(padded);
  out->append(reinterpret_cast<const char*>(&marker), 4);
  out->append(reinterpret_cast<const char*>(&len), 4);
  out->append(reinterpret_cast<const char*>(b.GetBufferPointer()), fb_len);
  out->append(padded - fb_len, '\0');
  return static_cast<int32_t>(8 + padded);
}

// Sizes of one column's buffers.
Error PlanColumn(FieldPlan* p, size_t rows) {
  const Vector& vec = p->field->vector();
  p->nullable = p->field->Nullable();
  FieldType base = NonNullableType(vec.Type());
  if (p->nullable) p->validity_len = (rows + 7) / 8;
  return VisitVector(vec, [&](const auto& v) -> Error {
    using T = typename std::decay_t<decltype(v)>::ElementType;
    if (p->nullable) {
      for (uint8_t b : v.validity()) p->null_count += b == 0;
    }
    if constexpr (kIsTextKind<T>) {
      p->var_width = true;
      p->offsets_len = (rows + 1) * 4;
      // The vector keeps the total as texts come and go; it is summed only when unknown.
      std::optional<size_t> known = v.TextBytes();
      size_t total = 0;
      if (known) {
        total = *known;
      } else {
        for (size_t i = 0; i < rows; ++i) total += v.Get(i).size();
      }
      if (total > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return Errorf("%s column %s too large for conversion to arrow: %d bytes", ToString(base),
                      Quote(p->field->name), total);
      }
      p->data_len = total;
    } else if constexpr (std::is_same_v<T, bool>) {
      p->data_len = (rows + 7) / 8;
    } else if constexpr (std::is_same_v<T, Time>) {
      p->data_len = rows * 8;
    } else {
      p->data_len = rows * sizeof(T);
    }
    return Error();
  });
}

void PackBits(const uint8_t* bytes, size_t n, char* out) {
  auto* o = reinterpret_cast<uint8_t*>(out);
  size_t full = n / 8;
  for (size_t i = 0; i < full; ++i) {
    const uint8_t* s = bytes + i * 8;
    o[i] = static_cast<uint8_t>((s[0] != 0) | (s[1] != 0) << 1 | (s[2] != 0) << 2 |
                                (s[3] != 0) << 3 | (s[4] != 0) << 4 | (s[5] != 0) << 5 |
                                (s[6] != 0) << 6 | (s[7] != 0) << 7);
  }
  for (size_t i = full * 8; i < n; ++i) {
    if (bytes[i]) o[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
}

// Appends n bytes to out, each written once by fill(char* dst, size_t first, size_t count) in
// slices of a small buffer that stays in the first-level cache.
template <typename Fill>
Error AppendInSlices(std::string& out, size_t n, size_t elem, Fill&& fill) {
  constexpr size_t kSlice = 8192;
  alignas(8) char buf[kSlice];
  const size_t per = kSlice / elem;
  for (size_t first = 0; first * elem < n; first += per) {
    const size_t count = std::min(per, n / elem - first);
    if (Error err = fill(buf, first, count)) return err;
    out.append(buf, count * elem);
  }
  return Error();
}

void AppendPadding(std::string& out, size_t len) { out.append(Pad8(len) - len, '\0'); }

// Appends n bits packed from one byte per element (nonzero = set), LSB first.
void AppendBits(std::string& out, const uint8_t* bytes, size_t n) {
  const size_t start = out.size();
  out.append((n + 7) / 8, '\0');
  PackBits(bytes, n, out.data() + start);
}

// Appends a nullable column's validity bitmap, padded; nothing for a plain column.
template <typename V>
void AppendValidity(const FieldPlan& p, const V& v, size_t rows, std::string& out) {
  if (!p.nullable) return;
  AppendBits(out, v.validity().data(), rows);
  AppendPadding(out, p.validity_len);
}

// Writes the offsets and the bytes of a text column in one pass over its texts: the offsets
// buffer is appended zeroed and filled in while the bytes are appended after it. The output's
// room is reserved beforehand, so the offsets stay in place.
class TextWriter {
 public:
  TextWriter(const FieldPlan& p, std::string& out) : out_(out) {
    offsets_at_ = out.size();
    out.append(Pad8(p.offsets_len), '\0');
  }
  void Add(std::string_view t) {
    total_ += t.size();
    ++count_;
    // Checked against the plan when done: a wrapped offset is never sent.
    const auto off = static_cast<int32_t>(static_cast<uint32_t>(total_));
    std::memcpy(out_.data() + offsets_at_ + 4 * count_, &off, 4);
    out_.append(t);
  }

 private:
  std::string& out_;
  size_t offsets_at_ = 0;
  size_t total_ = 0;
  size_t count_ = 0;
};

// Writes a dense text column's offsets (a leading 0, then its end offsets, which are 32-bit
// already: the plan has checked that they stay below 2^31) and its bytes, each from the column's
// storage as it is.
template <typename V>
void AppendDenseTexts(const FieldPlan& p, size_t rows, const V& v, Out& out) {
  static_assert(sizeof(v.ends()[0]) == 4);
  out.str().append(4, '\0');
  out.Storage(v.ends().data(), rows * 4);
  AppendPadding(out.str(), p.offsets_len);
  const std::string_view bytes = v.bytes();
  out.Storage(bytes.data(), bytes.size());
}

// Appends a time column in its slot form as Unix nanoseconds; a time outside their range is an
// error rather than a wrapped value.
template <typename V>
Error AppendSlotTimes(const FieldPlan& p, size_t rows, const V& v, std::string& out) {
  return AppendInSlices(out, rows * 8, 8, [&](char* buf, size_t first, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const absl::Time t = v.Get(first + i).instant;
      int64_t ns = absl::ToUnixNanos(t);
      if ((ns == std::numeric_limits<int64_t>::min() ||
           ns == std::numeric_limits<int64_t>::max()) &&
          absl::FromUnixNanos(ns) != t) {
        return Errorf("time %s in field %s row %d is outside the range of nanosecond timestamps",
                      FormatRFC3339Nano(t, absl::UTCTimeZone()), Quote(p.field->name), first + i);
      }
      std::memcpy(buf + 8 * i, &ns, 8);
    }
    return Error();
  });
}

// Appends one column's buffers (validity, offsets, data; each padded to 8 bytes) to out, in the
// layout of the plan. Every byte comes straight from the column: its values, times and texts as
// they are stored where the column keeps them in Arrow's layout, converted on the way otherwise.
Error AppendColumn(const FieldPlan& p, size_t rows, Out& out) {
  return VisitVector(p.field->vector(), [&](const auto& v) -> Error {
    using T = typename std::decay_t<decltype(v)>::ElementType;
    AppendValidity(p, v, rows, out.str());
    if constexpr (kIsTextKind<T>) {
      if (v.dense()) {
        AppendDenseTexts(p, rows, v, out);
      } else {
        TextWriter w(p, out.str());
        for (size_t i = 0; i < rows; ++i) w.Add(v.Get(i));
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      static_assert(sizeof(BoolCell) == 1);
      AppendBits(out.str(), reinterpret_cast<const uint8_t*>(v.values().data()), rows);
    } else if constexpr (std::is_same_v<T, Time>) {
      if (v.dense()) {
        // Unix nanoseconds already, each one exact (a null holds 0).
        out.Storage(v.nanos().data(), rows * 8);
      } else if (Error err = AppendSlotTimes(p, rows, v, out.str())) {
        return err;
      }
    } else {
      static_assert(std::is_trivially_copyable_v<T>);
      out.Storage(v.values().data(), rows * sizeof(T));
    }
    AppendPadding(out.str(), p.data_len);
    return Error();
  });
}

Error Encode(const Frame& frame, Out& out) {
  Result<size_t> rows_or = frame.RowLen();
  if (!rows_or.ok()) return rows_or.error();
  const size_t rows = *rows_or;

  // Fields and their metadata.
  std::vector<FieldPlan> plans(frame.fields.size());
  for (size_t k = 0; k < frame.fields.size(); ++k) {
    FieldPlan& p = plans[k];
    p.field = frame.fields[k].get();
    if (p.field->config) {
      auto cfg = FieldConfigToJSON(*p.field->config);
      if (!cfg.ok()) return cfg.error();
      p.metadata.emplace_back("config", std::move(*cfg));
    }
    if (p.field->labels) p.metadata.emplace_back("labels", p.field->labels->ToJSON());
    p.metadata.emplace_back("tstype", TypeFamily(p.field->Type()));
  }

  // Schema metadata.
  std::vector<KV> schema_meta;
  if (frame.meta) {
    auto m = FrameMetaToJSON(*frame.meta);
    if (!m.ok()) return m.error();
    schema_meta.emplace_back("meta", std::move(*m));
  }
  schema_meta.emplace_back("name", frame.name);
  schema_meta.emplace_back("refId", frame.ref_id);

  // Body layout.
  size_t body_len = 0;
  std::vector<fb::FieldNode> nodes;
  std::vector<fb::Buffer> buffers;
  if (rows > 0) {
    for (FieldPlan& p : plans) {
      if (Error err = PlanColumn(&p, rows)) return err;
      p.validity_off = body_len;
      body_len += Pad8(p.validity_len);
      buffers.emplace_back(p.validity_off, p.validity_len);
      if (p.var_width) {
        p.offsets_off = body_len;
        body_len += Pad8(p.offsets_len);
        buffers.emplace_back(p.offsets_off, p.offsets_len);
      }
      p.data_off = body_len;
      body_len += Pad8(p.data_len);
      buffers.emplace_back(p.data_off, p.data_len);
      nodes.emplace_back(static_cast<int64_t>(rows), p.null_count);
    }
  } else {
    for (FieldPlan& p : plans) p.nullable = p.field->Nullable();
  }

  out.str().clear();
  out.str().append(kMagic, 6);
  out.str().append(2, '\0');

  // Schema message.
  {
    flatbuffers::FlatBufferBuilder b(1024);
    auto schema = BuildSchema(b, plans, schema_meta);
    b.Finish(
        fb::CreateMessage(b, fb::MetadataVersion_V5, fb::MessageHeader_Schema, schema.Union(), 0));
    AppendMessage(&out.str(), b);
  }
  // The footer repeats the schema: with room for it reserved now, the body is never copied again.
  const size_t schema_len = out.size() - 8;

  // Record batch message and body.
  std::vector<fb::Block> blocks;
  if (rows > 0) {
    flatbuffers::FlatBufferBuilder b(1024);
    auto nv = b.CreateVectorOfStructs(nodes);
    auto bv = b.CreateVectorOfStructs(buffers);
    auto batch = fb::CreateRecordBatch(b, static_cast<int64_t>(rows), nv, bv);
    b.Finish(fb::CreateMessage(b, fb::MetadataVersion_V5, fb::MessageHeader_RecordBatch,
                               batch.Union(), static_cast<int64_t>(body_len)));
    int64_t offset = static_cast<int64_t>(out.size());
    int32_t meta_len = AppendMessage(&out.str(), b);
    blocks.emplace_back(offset, meta_len, static_cast<int64_t>(body_len));
    size_t body_start = out.size();
    if (!out.pieces()) {
      std::string& str = out.str();
      str.reserve(body_start + body_len + schema_len + 64 * (blocks.size() + 1) + 256);
      // Advised before the first touch, so that a fresh body is faulted in as huge pages. The
      // columns are appended in place, with no intermediate copy of the body.
      bigbuf::OnLargeBlock(str.data(), str.capacity());
    }
    for (const FieldPlan& p : plans) {
      if (Error err = AppendColumn(p, rows, out)) return err;
    }
    if (out.size() != body_start + body_len) {
      return Errorf("arrow encoding failed: body of %d bytes, planned %d", out.size() - body_start,
                    body_len);
    }
  }

  // Footer, its length and the trailing magic.
  {
    flatbuffers::FlatBufferBuilder b(1024);
    auto schema = BuildSchema(b, plans, schema_meta);
    auto dv = b.CreateVectorOfStructs(std::vector<fb::Block>());
    auto rv = b.CreateVectorOfStructs(blocks);
    b.Finish(fb::CreateFooter(b, fb::MetadataVersion_V5, schema, dv, rv));
    std::string& str = out.str();
    str.append(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
    int32_t footer_len = static_cast<int32_t>(b.GetSize());
    str.append(reinterpret_cast<const char*>(&footer_len), 4);
    str.append(kMagic, 6);
  }
  out.Close();
  return Error();
}

Error EncodeTo(const Frame& frame, Out& out) {
  try {
    return Encode(frame, out);
  } catch (const std::exception& e) {
    return Errorf("arrow encoding failed: %s", e.what());
  }
}

}  // namespace

Error MarshalArrowTo(const Frame& frame, std::string* out) {
  Out o(*out);
  Error err = EncodeTo(frame, o);
  if (err) out->clear();
  return err;
}

Error MarshalArrowPieces(std::shared_ptr<const Frame> frame, std::vector<Piece>* out) {
  if (!frame) return Error::New("frame can not be nil");
  const size_t before = out->size();
  std::string str;
  Out o(str, out, frame);
  Error err = EncodeTo(*frame, o);
  if (err) out->resize(before);
  return err;
}

Result<std::string> MarshalArrow(const Frame& frame) {
  std::string out;
  if (Error err = MarshalArrowTo(frame, &out)) return err;
  return out;
}

Result<std::vector<std::string>> MarshalArrow(const Frames& frames) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const auto& f : frames) {
    if (!f) return Error::New("frame can not be nil");
    auto bytes = MarshalArrow(*f);
    if (!bytes.ok()) return bytes.error();
    out.push_back(std::move(*bytes));
  }
  return out;
}

Result<std::string> Frame::MarshalArrow() const { return ::tv::data::MarshalArrow(*this); }

Result<std::vector<std::string>> Frames::MarshalArrow() const {
  return ::tv::data::MarshalArrow(*this);
}

}  // namespace tv::data
