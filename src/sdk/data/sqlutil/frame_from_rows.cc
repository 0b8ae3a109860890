/*
 * Reads SQL rows into a data frame along one of three paths. If a dynamic converter is among those
 * given, DynamicFrame buffers the rows, infers a kind per column from the values and then fills
 * the fields. Otherwise MakeScanRow fixes the converters up front, and the rows are either
 * appended by the row source itself, when no converters were given and it accepts the field types,
 * or scanned and passed through AppendDirect or Convert. The row limit counts across result sets,
 * not per set. Separate helpers build a frame holding the query text and add a driver's query
 * report to finished frames.
 */
#include "sdk/data/sqlutil/frame_from_rows.h"

#include <exception>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "sdk/data/panic.h"
#include "sdk/errorsource/errorsource.h"

namespace tv::sqlutil {
namespace {

// Appends v to f; a converter that returned a value of the wrong kind is reported as an error.
Error AppendChecked(data::Field& f, const data::Value& v, const Converter& c) {
  // Append throws on a value of the wrong kind. Catching it here makes a faulty converter fail the
  // query with an error naming both types, instead of crashing the task.
  try {
    f.Append(v);
  } catch (const data::ProgrammingError&) {
    return Errorf("converter %s returned a value of type %s for a field of type %s", Quote(c.Name),
                  data::ItemTypeString(data::FieldTypeFor(v)), data::ItemTypeString(f.Type()));
  }
  return Error();
}

Result<data::Value> Convert(const Converter& c, sql::ScanValue& in) {
  // The column-aware function wins when both are set. It gets an empty description if the
  // converter was not bound to a column by MakeScanRow.
  if (c.FrameConverter.ConvertWithColumn) {
    static const sql::ColumnType kNoColumn;
    return c.FrameConverter.ConvertWithColumn(in, c.Column ? *c.Column : kNoColumn);
  }
  if (c.FrameConverter.ConverterFunc) return c.FrameConverter.ConverterFunc(in);
  return Errorf("converter %s has no conversion function", Quote(c.Name));
}

// ---- dynamic path ----

enum class DetectedKind { kUnset, kNumber, kTime, kBytes, kText };

DetectedKind DetectedKindOf(const sql::Value& v) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Order matters in this chain: bool is an arithmetic type too, so it has to be caught as
        // text before the number test. Null gives kUnset, which says nothing about the column.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return DetectedKind::kUnset;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
          return DetectedKind::kText;
        } else if constexpr (std::is_arithmetic_v<T>) {
          return DetectedKind::kNumber;
        } else if constexpr (std::is_same_v<T, sql::Time>) {
          return DetectedKind::kTime;
        } else {
          return DetectedKind::kBytes;
        }
      },
      v);
}

Error Mismatch(std::string_view want, const sql::Value& v, bool with_sentinel) {
  std::string text = absl::StrFormat("expected %s input but got type %s for value \"%s\"", want,
                                     sql::ValueTypeName(v), sql::ValueText(v));
  if (!with_sentinel) return Error::New(std::move(text));
  // Listing ErrConversion as a cause lets callers recognise the error by identity and not by its
  // text.
  return Error::WithCauses(absl::StrCat(ErrConversion().Text(), ", ", text), {ErrConversion()});
}

Result<data::Value> ConvertDynamic(DetectedKind kind, const sql::Value& v) {
  // Null is handled before the kind, so it fits a column of any kind and never counts as a
  // mismatch.
  if (std::holds_alternative<std::monostate>(v)) return data::Value();
  switch (kind) {
    case DetectedKind::kNumber: {
      if (DetectedKindOf(v) != DetectedKind::kNumber) return Mismatch("int or float", v, true);
      double d = std::visit(
          [](const auto& x) -> double {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, float>) {
              return sql::Float32ToFloat64(x);
            } else if constexpr (std::is_arithmetic_v<T>) {
              // Integers beyond 2^53 lose precision here: 9007199254740993 becomes
              // 9007199254740992. The zero branch below exists so that the visitor compiles for
              // the other types; the check above has already turned them away.
              return static_cast<double>(x);
            } else {
              return 0;
            }
          },
          v);
      return data::Value(std::optional<double>(d));
    }
    case DetectedKind::kTime:
      if (const auto* t = std::get_if<sql::Time>(&v))
        return data::Value(std::optional<data::Time>(*t));
      return Mismatch("time", v, true);
    case DetectedKind::kBytes:
      if (const auto* b = std::get_if<sql::Bytes>(&v)) {
        return data::Value(std::optional<std::string>(b->data));
      }
      return Mismatch("string", v, false);
    // Text columns accept whatever comes: a value that is not a string is rendered by ValueText,
    // so this case cannot fail.
    default:
      if (const auto* s = std::get_if<std::string>(&v))
        return data::Value(std::optional<std::string>(*s));
      return data::Value(std::optional<std::string>(sql::ValueText(v)));
  }
}

FrameFromRowsResult DynamicFrame(sql::Rows& rows, int64_t limit,
                                 const std::vector<Converter>& converters) {
  Result<std::vector<std::string>> names = rows.Columns();
  if (!names.ok()) return {nullptr, names.error()};
  const size_t n = names->size();

  std::vector<std::vector<sql::Value>> kept;
  int64_t count = 0;
  // The rows of all result sets end up in one list under the column names read above. The limit is
  // tested before Next, so no row past it is fetched, and a limit of 0 reads nothing.
  do {
    while ((limit < 0 || count < limit) && rows.Next()) {
      kept.push_back(rows.Current());
      // A later result set may have another width; forcing n cells keeps row[i] in range in the
      // loops below.
      kept.back().resize(n);
      ++count;
    }
  } while ((limit < 0 || count < limit) && rows.NextResultSet());

  std::vector<DetectedKind> kinds(n, DetectedKind::kUnset);
  size_t unset = n;
  for (const auto& row : kept) {
    // Scanning stops once each column has a kind. Until then a later non-null value replaces an
    // earlier kind: with the rows (1, null) and ("x", 2), column 0 goes from number to text while
    // column 1 is still being settled.
    if (unset == 0) break;
    for (size_t i = 0; i < n; ++i) {
      DetectedKind k = DetectedKindOf(row[i]);
      if (k == DetectedKind::kUnset) continue;
      if (kinds[i] == DetectedKind::kUnset) --unset;
      kinds[i] = k;
    }
  }

  auto frame = std::make_shared<data::Frame>();
  std::vector<const Converter*> overrides(n, nullptr);
  for (size_t i = 0; i < n; ++i) {
    // A column without a single non-null value becomes a nullable string field full of nulls.
    if (kinds[i] == DetectedKind::kUnset) kinds[i] = DetectedKind::kText;
    data::FieldType type = kinds[i] == DetectedKind::kNumber ? data::FieldTypeNullableFloat64
                           : kinds[i] == DetectedKind::kTime ? data::FieldTypeNullableTime
                                                             : data::FieldTypeNullableString;
    for (const Converter& c : converters) {
      // On this path a converter applies by column name alone; its type name, pattern and
      // predicate are not consulted. The first match replaces the detected field type.
      if (!c.Dynamic && !c.InputColumnName.empty() && c.InputColumnName == (*names)[i]) {
        if (!data::IsValid(c.FrameConverter.FieldType)) {
          return {nullptr, Errorf("converter %s for column %s has no valid field type",
                                  Quote(c.Name), Quote((*names)[i]))};
        }
        overrides[i] = &c;
        type = c.FrameConverter.FieldType;
        break;
      }
    }
    auto f = data::NewFieldFromFieldType(type, 0);
    f->name = (*names)[i];
    f->Grow(static_cast<int64_t>(kept.size()));
    frame->fields.push_back(std::move(f));
  }
  // Supplies a name for AppendChecked's message when no converter was given for the column.
  static const Converter kDetected{.Name = "detected kind"};
  sql::ScanValue cell;
  for (const auto& row : kept) {
    for (size_t i = 0; i < n; ++i) {
      Result<data::Value> v = data::Value();
      if (overrides[i] != nullptr) {
        // The converter may move out of its input, so it works on a copy and the buffered row
        // stays intact.
        cell = row[i];
        v = overrides[i]->FrameConverter.ConverterFunc
                ? overrides[i]->FrameConverter.ConverterFunc(cell)
                : Result<data::Value>(
                      Errorf("converter %s has no conversion function", Quote(overrides[i]->Name)));
      } else {
        v = ConvertDynamic(kinds[i], row[i]);
      }
      if (!v.ok()) return {nullptr, v.error()};
      if (Error err =
              AppendChecked(*frame->fields[i], *v, overrides[i] ? *overrides[i] : kDetected)) {
        return {nullptr, err};
      }
    }
  }
  return {frame, Error()};
}

}  // namespace

const Error& ErrConversion() {
  static const Error e = Error::New("conversion error");
  return e;
}

FrameFromRowsResult FrameFromRows(sql::Rows& rows, int64_t row_limit,
                                  const std::vector<Converter>& converters) {
  return FrameFromRowsWithCapacity(rows, row_limit, 0, converters);
}

FrameFromRowsResult FrameFromRowsWithCapacity(sql::Rows& rows, int64_t row_limit, int64_t capacity,
                                              const std::vector<Converter>& converters) {
  for (const Converter& c : converters) {
    // One dynamic converter sends the whole result down the dynamic path, where capacity is not
    // used: the fields are grown to the number of buffered rows.
    if (c.Dynamic) return DynamicFrame(rows, row_limit, converters);
  }
  Result<std::vector<sql::ColumnType>> types = rows.ColumnTypes();
  if (!types.ok()) return {nullptr, types.error()};
  Result<std::vector<std::string>> names = rows.Columns();
  if (!names.ok()) return {nullptr, names.error()};
  Result<RowConverter> rc = MakeScanRow(*types, *names, converters);
  if (!rc.ok()) return {nullptr, rc.error()};

  std::shared_ptr<data::Frame> frame = NewFrame(rc->Row.Columns, rc->Converters);
  if (capacity > 0) frame->SetRowCapacity(capacity);
  const size_t n = rc->Converters.size();
  std::vector<data::Field*> fields;
  std::vector<data::FieldType> field_types;
  // The raw pointers stay valid because the frame owns the fields and its field list is not
  // changed from here on.
  for (auto& f : frame->fields) {
    fields.push_back(f.get());
    field_types.push_back(f->Type());
  }
  const auto limit_notice = [&] {
    frame->AppendNotices({data::Notice{data::NoticeSeverityWarning,
                                       absl::StrCat("Results have been limited to ", row_limit,
                                                    " because the SQL row limit was reached"),
                                       "", data::InspectTypeNone}});
  };

  int64_t count = 0;
  bool limited = false;
  bool generic = true;  // the rows are (still) read through scans and converters
  // Rows that convert their values themselves fill the fields of the first result set directly
  // (the converters chosen above are then the default ones for the columns' scan types, whose
  // fields the rows accept); any further result set is read the generic way below.
  if (converters.empty() && rows.CanAppend(field_types)) {
    const size_t want =
        row_limit < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(row_limit);
    if (want > 0) {
      const size_t got = rows.AppendRows(fields, want);
      // A failure of the row source returns the frame with the rows read so far next to the error,
      // whereas scan and conversion errors return no frame.
      if (Error err = rows.Err()) return {frame, backend::DownstreamError(err)};
      count = static_cast<int64_t>(got);
      if (got == want && row_limit >= 0) {
        limit_notice();
        limited = true;
      }
    }
    // NextResultSet comes last because it moves the cursor and must not run once the limit is
    // reached. count carries over: with a limit of 10 and 4 rows appended here, the loop below
    // takes at most 6.
    generic = !limited && row_limit != 0 && rows.NextResultSet();
  }

  std::vector<sql::ScanValue> dest;
  dest.reserve(n);
  // One destination per column, in column order, is made once and reused for each row; its kind
  // must be the scan type its converter expects.
  for (sql::ScanType t : rc->Row.Types) dest.push_back(sql::MakeScanValue(t));
  // A converter that appends its scanned values straight to its field does so (AppendDirect).
  while (generic && !limited && (row_limit < 0 || count < row_limit)) {
    while (rows.Next()) {
      if (Error err = rows.Scan(dest)) return {nullptr, err};
      for (size_t i = 0; i < n; ++i) {
        const Converter& c = rc->Converters[i];
        // A false result means nothing was appended, so the value goes on through Convert and the
        // field still grows by exactly one. Skipping a cell would leave the fields with unequal
        // lengths.
        if (c.AppendDirect != nullptr && c.AppendDirect(dest[i], *fields[i])) continue;
        Result<data::Value> v = Convert(c, dest[i]);
        if (!v.ok()) return {nullptr, v.error()};
        if (Error err = AppendChecked(*fields[i], *v, c)) return {nullptr, err};
      }
      // A negative limit never equals count. The notice appears as soon as the limit is reached,
      // even if the result held exactly that many rows, since no further row is looked for.
      if (++count == row_limit) {
        limit_notice();
        limited = true;
        break;
      }
    }
    if (limited || !rows.NextResultSet()) break;
  }
  // Next also returns false on failure, so the end of the rows proves nothing until Err has been
  // asked.
  if (Error err = rows.Err()) return {frame, backend::DownstreamError(err)};
  return {frame, Error()};
}

std::shared_ptr<data::Frame> ErrorFrameFromQuery(const Query& query) {
  auto frame = std::make_shared<data::Frame>(query.RefID);
  data::FrameMeta meta;
  meta.executed_query_string = query.RawSQL;
  frame->meta = std::move(meta);
  return frame;
}

void AddQueryReport(const sql::DriverRows* rows, data::Frames* frames) {
  // The cast gives null both for null rows and for a driver without a query report; either way the
  // frames stay as they are.
  const auto* report = dynamic_cast<const sql::QueryReport*>(rows);
  if (report == nullptr || frames == nullptr) return;
  const std::string id = report->ServiceQueryID();
  const std::vector<sql::QueryStatistic> stats = report->Statistics();
  std::vector<data::Notice> notices;
  for (const std::string& w : report->Warnings()) {
    data::Notice n;
    n.severity = data::NoticeSeverityWarning;
    n.text = w;
    notices.push_back(std::move(n));
  }
  for (const std::string& i : report->Infos()) {
    data::Notice n;
    n.severity = data::NoticeSeverityInfo;
    n.text = i;
    notices.push_back(std::move(n));
  }
  // Each non-null frame gets the full set of notices and statistics, since the report describes
  // the query and not one frame.
  for (std::shared_ptr<data::Frame>& f : *frames) {
    if (!f) continue;
    if (!notices.empty()) f->AppendNotices(notices);
    if (!f->meta) f->meta = data::FrameMeta();
    for (const sql::QueryStatistic& s : stats) {
      data::QueryStat q;
      q.display_name = s.name;
      q.unit = s.unit;
      q.value = s.value;
      f->meta->stats.push_back(std::move(q));
    }
    if (id.empty()) continue;
    // A reference into the frame's metadata, so the edits below change the custom JSON in place.
    std::string& custom = f->meta->custom.bytes;
    std::string quoted;
    JsonWriter::AppendQuoted(&quoted, id);
    if (TrimSpace(custom).empty()) {
      custom = absl::StrCat("{\"queryID\":", quoted, "}");
      continue;
    }
    // The parser has to outlive doc, whose elements point into its memory. Custom text that does
    // not parse or is not an object is left unchanged.
    simdjson::dom::parser p;
    auto doc = json::Parse(p, custom);
    if (!doc.ok() || !doc->is_object()) continue;
    simdjson::dom::object o = doc->get_object().value_unsafe();
    // No lookup error means the key is already there, and the existing value is kept.
    if (!o["queryID"].error()) continue;
    // The text parsed as an object, so the first brace opens it. With the id q7, {"a":1} becomes
    // {"queryID":"q7","a":1}; an empty object gets no comma, which would make it invalid JSON.
    const size_t brace = custom.find('{');
    custom.insert(brace + 1, absl::StrCat("\"queryID\":", quoted, o.size() == 0 ? "" : ","));
  }
}

}  // namespace tv::sqlutil
