/*
 * Implements the row, column and copy operations of a table stored as separate fields. Row writers
 * first check the whole row against every field and only then touch the columns, because a failure
 * halfway would leave columns of different lengths. Misuse by the caller, such as a bad index or a
 * wrong kind, throws through Panic or PanicIndex, while inconsistent frame data comes back as an
 * Error, mostly by way of RowLen. The text rendering at the end builds all cells as strings first
 * and then pads them to a common width.
 */
#include "sdk/data/frame.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/text.h"

namespace tv::data {

namespace {

// The kind must match exactly: a plain int64 (7) does not fit a nullable int64 field (8), which
// wants the optional kind. "No value" has type 0 and fits nullable fields only.
bool Accepts(FieldType t, const Value& v) {
  FieldType vt = FieldTypeFor(v);
  return vt == t || (vt == FieldTypeUnknown && ::tv::data::Nullable(t));
}

}  // namespace

// Returns a mutable Field even from a const frame, since constness does not pass through the
// owning pointer. Both an index past the end and a null entry throw, so callers can use the
// reference without further checks.
Field& Frame::FieldAt(size_t f) const {
  if (f >= fields.size()) PanicIndex(f, fields.size());
  if (!fields[f]) Panic(absl::StrCat("frame's field at index ", f, " is nil"));
  return *fields[f];
}

// Looks at the first field alone and does not notice uneven columns; use RowLen where the lengths
// have to agree.
size_t Frame::Rows() const {
  if (fields.empty() || !fields[0]) return 0;
  return fields[0]->Len();
}

Result<size_t> Frame::RowLen() const {
  if (fields.empty()) return size_t{0};
  size_t len = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i]) return Errorf("frame's field at index %d is nil", i);
    // Field 0 sets the length that each later field is compared with.
    if (i == 0) {
      len = fields[0]->Len();
    } else if (fields[i]->Len() != len) {
      return Errorf("frame has different field lengths, field 0 is len %d but field %d is len %d",
                    len, i, fields[i]->Len());
    }
  }
  return len;
}

// Calling FieldAt for each value also rejects null entries, so once this returns the callers may
// dereference every field. The op name only labels the message.
void Frame::CheckRow(const std::vector<Value>& values, const char* op) const {
  if (values.size() != fields.size()) {
    Panic(absl::StrCat(op, ": ", values.size(), " values given for ", fields.size(), " fields"));
  }
  for (size_t k = 0; k < values.size(); ++k) {
    FieldType t = FieldAt(k).Type();
    if (!Accepts(t, values[k])) {
      Panic(absl::StrCat(op, ": value ", k, " of type ",
                         values[k].index() == 0 ? std::string("<no value>")
                                                : std::string(ItemTypeString(FieldTypeFor(values[k]))),
                         " does not fit field of type ", ToString(t)));
    }
  }
}

void Frame::AppendRow(const std::vector<Value>& values) {
  CheckRow(values, "AppendRow");
  for (size_t k = 0; k < values.size(); ++k) fields[k]->Append(values[k]);
}

void Frame::InsertRow(size_t r, const std::vector<Value>& values) {
  CheckRow(values, "InsertRow");
  // Lengths are tested for all fields before the first insert, because fields may differ in length
  // and one late failure would shift only some columns. r equal to the length is allowed and
  // inserts at the end.
  for (const auto& f : fields) {
    if (r > f->Len()) Panic("Invalid index; vector length should be greater or equal to that index");
  }
  for (size_t k = 0; k < values.size(); ++k) fields[k]->Insert(r, values[k]);
}

void Frame::SetRow(size_t r, const std::vector<Value>& values) {
  CheckRow(values, "SetRow");
  // Unlike InsertRow, the row must already exist, so r equal to the length is refused.
  for (const auto& f : fields) {
    if (r >= f->Len()) PanicIndex(r, f->Len());
  }
  for (size_t k = 0; k < values.size(); ++k) fields[k]->Set(r, values[k]);
}

void Frame::DeleteRow(size_t r) {
  // This first pass rejects null entries and short fields, which lets the second pass delete from
  // every column without stopping midway.
  for (size_t k = 0; k < fields.size(); ++k) {
    if (r >= FieldAt(k).Len()) PanicIndex(r, fields[k]->Len());
  }
  for (const auto& f : fields) f->Delete(r);
}

std::vector<Value> Frame::RowCopy(size_t r) const {
  std::vector<Value> out;
  out.reserve(fields.size());
  for (size_t k = 0; k < fields.size(); ++k) out.push_back(FieldAt(k).CopyAt(r));
  return out;
}

void Frame::Extend(int64_t n) {
  if (n < 0) Panic(absl::StrCat("negative count ", n, " passed to Extend"));
  for (size_t k = 0; k < fields.size(); ++k) FieldAt(k).Extend(n);
}

void Frame::SetRowCapacity(int64_t n) {
  for (const auto& f : fields) {
    if (f) f->Grow(n);
  }
}

void Frame::Clear() {
  for (const auto& f : fields) {
    if (f) f->vector().Clear();
  }
}

// Types are compared exactly: asking for FieldTypeInt64 does not find nullable int64 fields, so
// list both members of a pair to get both. Null entries are skipped.
std::vector<size_t> Frame::TypeIndices(const std::vector<FieldType>& types) const {
  std::vector<size_t> out;
  for (size_t k = 0; k < fields.size(); ++k) {
    if (fields[k] && std::find(types.begin(), types.end(), fields[k]->Type()) != types.end()) {
      out.push_back(k);
    }
  }
  return out;
}

// The returned pointer still belongs to the frame, so it must not be deleted or used after the
// field is removed.
std::pair<Field*, int> Frame::FieldByName(std::string_view name) const {
  for (size_t k = 0; k < fields.size(); ++k) {
    if (fields[k] && fields[k]->name == name) return {fields[k].get(), static_cast<int>(k)};
  }
  return {nullptr, -1};
}

Error Frame::SetFieldNames(const std::vector<std::string>& names) {
  if (names.size() != fields.size()) {
    return Errorf(
        "can not set field names, number of names %d does not match frame field length %d",
        names.size(), fields.size());
  }
  for (size_t k = 0; k < names.size(); ++k) FieldAt(k).name = names[k];
  return Error();
}

// Throws on a null entry, whereas Copy carries null entries over.
std::unique_ptr<Frame> Frame::EmptyCopy() const {
  auto out = std::make_unique<Frame>(name);
  out->ref_id = ref_id;
  out->fields.reserve(fields.size());
  for (size_t k = 0; k < fields.size(); ++k) {
    const Field& f = FieldAt(k);
    auto nf = std::make_unique<Field>(f.vector().NewOfLen(0), f.name);
    nf->labels = f.labels ? f.labels->Copy() : Labels();
    out->fields.push_back(std::move(nf));
  }
  return out;
}

Result<std::unique_ptr<Frame>> Frame::FilterRowsByField(
    size_t f, const std::function<Result<bool>(const Value&)>& predicate) const {
  // RowLen proves that no field is null and that all have the same length, so every r below *rows
  // is valid in each column read in the loop.
  auto rows = RowLen();
  if (!rows.ok()) return rows.error();
  std::unique_ptr<Frame> out = EmptyCopy();
  const Field& key = FieldAt(f);
  for (size_t r = 0; r < *rows; ++r) {
    Result<bool> keep = predicate(key.At(r));
    if (!keep.ok()) return keep.error();
    if (!*keep) continue;
    // The output fields came from EmptyCopy in the same order and with the same types, so column k
    // can be appended to column k directly.
    for (size_t k = 0; k < fields.size(); ++k) out->fields[k]->vector().AppendFrom(fields[k]->vector(), r);
  }
  return out;
}

std::unique_ptr<Frame> Frame::Copy() const {
  auto out = std::make_unique<Frame>(name);
  out->ref_id = ref_id;
  out->meta = meta;
  for (const auto& f : fields) out->fields.push_back(f ? f->Copy() : nullptr);
  return out;
}

bool Frame::Equals(const Frame& other) const {
  if (name != other.name || ref_id != other.ref_id || meta != other.meta ||
      fields.size() != other.fields.size()) {
    return false;
  }
  for (size_t k = 0; k < fields.size(); ++k) {
    const Field* a = fields[k].get();
    const Field* b = other.fields[k].get();
    // One null and one present field differ; when both are null the next test is skipped and they
    // count as equal.
    if ((a == nullptr) != (b == nullptr)) return false;
    if (a && !a->Equals(*b)) return false;
  }
  return true;
}

void Frame::AppendNotices(const std::vector<Notice>& notices) {
  if (!meta) meta.emplace();
  meta->notices.insert(meta->notices.end(), notices.begin(), notices.end());
}

std::pair<FrameType, FrameTypeVersion> Frame::TypeInfo() const {
  if (!meta) return {};
  return {meta->type, meta->type_version};
}

Result<std::string> Frame::StringTable(int max_fields, int max_rows) const {
  auto rows = RowLen();
  if (!rows.ok()) return rows.error();
  size_t nf = fields.size();
  // A negative limit means no limit. With 5 fields and max_fields 2, two columns are shown and
  // more_f adds a third column of dots.
  size_t show_f = max_fields < 0 ? nf : std::min<size_t>(nf, max_fields);
  size_t show_r = max_rows < 0 ? *rows : std::min<size_t>(*rows, max_rows);
  bool more_f = show_f < nf;
  bool more_r = show_r < *rows;

  // Column cells: three header lines, then one line per shown row.
  std::vector<std::vector<std::string>> cols;
  for (size_t k = 0; k < show_f; ++k) {
    const Field& f = *fields[k];
    std::vector<std::string> c = {"Name: " + f.name,
                                  "Labels: " + (f.labels ? f.labels->String() : ""),
                                  "Type: " + ToString(f.Type())};
    for (size_t r = 0; r < show_r; ++r) c.push_back(ValueString(f.At(r)));
    if (more_r) c.push_back("...");
    cols.push_back(std::move(c));
  }
  if (more_f) {
    std::vector<std::string> c = {"...", "...", "..."};
    // The filler column needs exactly as many cells as the others, including the dots row when
    // rows were cut, because line() reads the same index from every column.
    for (size_t r = 0; r < show_r + (more_r ? 1 : 0); ++r) c.push_back("...");
    cols.push_back(std::move(c));
  }
  std::vector<size_t> width;
  for (const auto& c : cols) {
    size_t w = 0;
    // Widths are counted in bytes, not in displayed characters.
    for (const auto& s : c) w = std::max(w, s.size());
    width.push_back(w);
  }
  auto rule = [&] {
    std::string s = "+";
    // The extra 2 covers the space on each side of a cell.
    for (size_t w : width) s += std::string(w + 2, '-') + "+";
    return s + "\n";
  };
  auto line = [&](size_t i) {
    std::string s = "|";
    for (size_t k = 0; k < cols.size(); ++k) {
      // The width is the largest cell size of the column, so this subtraction cannot go below
      // zero.
      s += " " + cols[k][i] + std::string(width[k] - cols[k][i].size(), ' ') + " |";
    }
    return s + "\n";
  };
  std::string out = absl::StrCat("Name: ", name, "\nDimensions: ", nf, " Fields by ", *rows,
                                 " Rows\n");
  // Happens only for a frame without fields; a limit of 0 on a frame with fields still leaves the
  // column of dots, so cols[0] exists below.
  if (cols.empty()) return out;
  out += rule();
  for (size_t i = 0; i < 3; ++i) out += line(i);
  out += rule();
  for (size_t i = 3; i < cols[0].size(); ++i) out += line(i);
  out += rule();
  return out;
}

std::string ValueString(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Formats a present value. Optional kinds are unwrapped further down and then share this
        // code with the plain kinds.
        auto plain = [](const auto& p) -> std::string {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, std::string>) {
            return p;
          } else if constexpr (std::is_same_v<P, bool>) {
            return p ? "true" : "false";
          } else if constexpr (std::is_floating_point_v<P>) {
            return FormatFloat(p);
          } else if constexpr (std::is_same_v<P, Time>) {
            return FormatRFC3339Nano(p.instant, p.zone);
          } else if constexpr (std::is_same_v<P, RawJSON>) {
            return p.bytes;
          } else if constexpr (std::is_same_v<P, EnumItemIndex>) {
            // Prints the numeric index, not the text that an enum configuration may give it.
            return absl::StrCat(static_cast<uint16_t>(p));
          } else {
            // Unary plus widens 8-bit integers to int, so they are formatted as numbers and not as
            // characters.
            return absl::StrCat(+p);
          }
        };
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "null";
        } else if constexpr (requires { x.has_value(); }) {
          return x.has_value() ? plain(*x) : "null";
        } else {
          return plain(x);
        }
      },
      v);
}

}  // namespace tv::data
