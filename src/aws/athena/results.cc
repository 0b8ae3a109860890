// GetQueryResults pages, with simdjson (runtime-selected SIMD kernels). Every value text is copied
// once into one storage block per page (sized from the body, so views into it never move).
//
// A page of the usual shape is read in one pass with the on-demand front end, which builds no
// document tree. That pass answers only for a document it reads completely: every member known,
// every value of its expected type, nothing after the top-level object. Anything else (unknown
// members, escaped member names, nulls where the pass does not expect them, malformed text) is
// read again by the DOM decoder, which validates the whole document and gives the errors.
#include <utility>

#include "absl/strings/str_cat.h"
#include "aws/athena/client.h"
#include "simdjson.h"

namespace tv::aws::athena {
namespace {

using simdjson::error_code;
using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;
namespace od = simdjson::ondemand;

// Room for the rows of a page of this many bytes: a datum takes at least "{}" and usually 20
// bytes or more, a row at least "{}" around its datums.
void ReserveRows(size_t body_size, RowList* rows) { rows->Reserve(body_size / 64, body_size / 20); }

struct Decoder {
  std::string* storage;
  size_t body_size;

  static bool IsNull(element e) { return e.type() == simdjson::dom::element_type::NULL_VALUE; }

  error_code Owned(element v, std::string* out) {
    std::string_view s;
    if (auto e = v.get_string().get(s)) return e;
    out->assign(s);
    return simdjson::SUCCESS;
  }

  error_code Int32(element v, std::optional<int32_t>* out) {
    int64_t i;
    if (auto e = v.get_int64().get(i)) return e;
    *out = static_cast<int32_t>(i);
    return simdjson::SUCCESS;
  }

  error_code Rows(array arr, RowList* rows) {
    for (element row_v : arr) {
      object row_o;
      if (auto e = row_v.get_object().get(row_o)) return e;
      rows->BeginRow();
      for (auto field : row_o) {
        if (field.key != "Data" || IsNull(field.value)) continue;
        array data;
        if (auto e = field.value.get_array().get(data)) return e;
        for (element datum_v : data) {
          object datum_o;
          if (auto e = datum_v.get_object().get(datum_o)) return e;
          Datum& d = rows->AddDatum();
          for (auto df : datum_o) {
            if (df.key != "VarCharValue" || IsNull(df.value)) continue;
            std::string_view s;
            if (auto e = df.value.get_string().get(s)) return e;
            size_t at = storage->size();
            storage->append(s);
            d.VarCharValue = std::string_view(storage->data() + at, s.size());
          }
        }
      }
    }
    return simdjson::SUCCESS;
  }

  error_code Columns(array arr, std::vector<ColumnInfo>* cols) {
    for (element col_v : arr) {
      object col_o;
      if (auto e = col_v.get_object().get(col_o)) return e;
      ColumnInfo& c = cols->emplace_back();
      for (auto f : col_o) {
        if (IsNull(f.value)) continue;
        std::string_view k = f.key;
        error_code e = simdjson::SUCCESS;
        if (k == "Name") {
          e = Owned(f.value, &c.Name);
        } else if (k == "Type") {
          e = Owned(f.value, &c.Type);
        } else if (k == "CatalogName") {
          e = Owned(f.value, &c.CatalogName);
        } else if (k == "SchemaName") {
          e = Owned(f.value, &c.SchemaName);
        } else if (k == "TableName") {
          e = Owned(f.value, &c.TableName);
        } else if (k == "Label") {
          e = Owned(f.value, &c.Label);
        } else if (k == "Precision") {
          e = Int32(f.value, &c.Precision);
        } else if (k == "Scale") {
          e = Int32(f.value, &c.Scale);
        } else if (k == "Nullable") {
          std::string s;
          e = Owned(f.value, &s);
          if (!e) c.Nullable = std::move(s);
        } else if (k == "CaseSensitive") {
          bool b;
          e = f.value.get_bool().get(b);
          if (!e) c.CaseSensitive = b;
        }
        if (e) return e;
      }
    }
    return simdjson::SUCCESS;
  }

  error_code Page(object top, GetQueryResultsOutput* out) {
    for (auto field : top) {
      if (IsNull(field.value)) continue;
      if (field.key == "NextToken") {
        std::string s;
        if (auto e = Owned(field.value, &s)) return e;
        out->NextToken = std::move(s);
      } else if (field.key == "UpdateCount") {
        int64_t n;
        if (auto e = field.value.get_int64().get(n)) return e;
        out->UpdateCount = n;
      } else if (field.key == "ResultSet") {
        object rs;
        if (auto e = field.value.get_object().get(rs)) return e;
        ResultSet& set = out->ResultSet.emplace();
        ReserveRows(body_size, &set.Rows);
        for (auto rf : rs) {
          if (IsNull(rf.value)) continue;
          if (rf.key == "Rows") {
            array arr;
            if (auto e = rf.value.get_array().get(arr)) return e;
            if (auto e = Rows(arr, &set.Rows)) return e;
          } else if (rf.key == "ResultSetMetadata") {
            object md;
            if (auto e = rf.value.get_object().get(md)) return e;
            ResultSetMetadata& meta = set.ResultSetMetadata.emplace();
            for (auto mf : md) {
              if (mf.key != "ColumnInfo" || IsNull(mf.value)) continue;
              array arr;
              if (auto e = mf.value.get_array().get(arr)) return e;
              if (auto e = Columns(arr, &meta.ColumnInfo)) return e;
            }
          }
        }
      }
    }
    return simdjson::SUCCESS;
  }
};

// The one-pass reader of the usual page shape. Any error means "not this shape": the caller then
// decodes the page with Decoder.
struct FastDecoder {
  std::string* storage;
  size_t body_size;

  static constexpr error_code kOther = simdjson::INCORRECT_TYPE;

  static error_code Key(od::field& f, std::string_view* out) {
    // Names with escapes never equal a known name and so fall back.
    od::raw_json_string k = f.key();
    for (std::string_view name :
         {"VarCharValue", "Data", "Rows", "ResultSetMetadata", "ColumnInfo", "ResultSet",
          "NextToken", "UpdateCount", "CatalogName", "SchemaName", "TableName", "Name", "Label",
          "Type", "Precision", "Scale", "Nullable", "CaseSensitive"}) {
      if (k == name) {
        *out = name;
        return simdjson::SUCCESS;
      }
    }
    return kOther;
  }

  static error_code Text(od::value& v, std::string* out) {
    std::string_view s;
    if (auto e = v.get_string().get(s)) return e;
    out->assign(s);
    return simdjson::SUCCESS;
  }

  error_code Datums(od::array data, RowList* rows) {
    for (auto datum_r : data) {
      od::object o;
      if (auto e = datum_r.get_object().get(o)) return e;
      Datum& d = rows->AddDatum();
      for (auto f_r : o) {
        od::field f;
        if (auto e = std::move(f_r).get(f)) return e;
        if (!(f.key() == "VarCharValue")) return kOther;
        std::string_view s;
        if (auto e = f.value().get_string().get(s)) return e;
        size_t at = storage->size();
        storage->append(s);
        d.VarCharValue = std::string_view(storage->data() + at, s.size());
      }
    }
    return simdjson::SUCCESS;
  }

  error_code Rows(od::array arr, RowList* rows) {
    for (auto row_r : arr) {
      od::object o;
      if (auto e = row_r.get_object().get(o)) return e;
      rows->BeginRow();
      for (auto f_r : o) {
        od::field f;
        if (auto e = std::move(f_r).get(f)) return e;
        if (!(f.key() == "Data")) return kOther;
        od::array data;
        if (auto e = f.value().get_array().get(data)) return e;
        if (auto e = Datums(data, rows)) return e;
      }
    }
    return simdjson::SUCCESS;
  }

  error_code Columns(od::array arr, std::vector<ColumnInfo>* cols) {
    for (auto col_r : arr) {
      od::object o;
      if (auto e = col_r.get_object().get(o)) return e;
      ColumnInfo& c = cols->emplace_back();
      for (auto f_r : o) {
        od::field f;
        if (auto e = std::move(f_r).get(f)) return e;
        std::string_view k;
        if (auto e = Key(f, &k)) return e;
        od::value& v = f.value();
        error_code e = simdjson::SUCCESS;
        if (k == "Name") {
          e = Text(v, &c.Name);
        } else if (k == "Type") {
          e = Text(v, &c.Type);
        } else if (k == "CatalogName") {
          e = Text(v, &c.CatalogName);
        } else if (k == "SchemaName") {
          e = Text(v, &c.SchemaName);
        } else if (k == "TableName") {
          e = Text(v, &c.TableName);
        } else if (k == "Label") {
          e = Text(v, &c.Label);
        } else if (k == "Precision" || k == "Scale") {
          int64_t i;
          e = v.get_int64().get(i);
          if (!e) (k == "Precision" ? c.Precision : c.Scale) = static_cast<int32_t>(i);
        } else if (k == "Nullable") {
          std::string s;
          e = Text(v, &s);
          if (!e) c.Nullable = std::move(s);
        } else if (k == "CaseSensitive") {
          bool b;
          e = v.get_bool().get(b);
          if (!e) c.CaseSensitive = b;
        } else {
          e = kOther;
        }
        if (e) return e;
      }
    }
    return simdjson::SUCCESS;
  }

  error_code ResultSetMembers(od::object rs, ResultSet* set) {
    for (auto f_r : rs) {
      od::field f;
      if (auto e = std::move(f_r).get(f)) return e;
      if (f.key() == "Rows") {
        od::array arr;
        if (auto e = f.value().get_array().get(arr)) return e;
        if (auto e = Rows(arr, &set->Rows)) return e;
      } else if (f.key() == "ResultSetMetadata") {
        od::object md;
        if (auto e = f.value().get_object().get(md)) return e;
        ResultSetMetadata& meta = set->ResultSetMetadata.emplace();
        for (auto m_r : md) {
          od::field m;
          if (auto e = std::move(m_r).get(m)) return e;
          if (!(m.key() == "ColumnInfo")) return kOther;
          od::array arr;
          if (auto e = m.value().get_array().get(arr)) return e;
          if (auto e = Columns(arr, &meta.ColumnInfo)) return e;
        }
      } else {
        return kOther;
      }
    }
    return simdjson::SUCCESS;
  }

  error_code Page(od::object top, GetQueryResultsOutput* out) {
    for (auto f_r : top) {
      od::field f;
      if (auto e = std::move(f_r).get(f)) return e;
      if (f.key() == "NextToken") {
        std::string s;
        if (auto e = Text(f.value(), &s)) return e;
        out->NextToken = std::move(s);
      } else if (f.key() == "UpdateCount") {
        int64_t n;
        if (auto e = f.value().get_int64().get(n)) return e;
        out->UpdateCount = n;
      } else if (f.key() == "ResultSet") {
        od::object rs;
        if (auto e = f.value().get_object().get(rs)) return e;
        ResultSet& set = out->ResultSet.emplace();
        ReserveRows(body_size, &set.Rows);
        if (auto e = ResultSetMembers(rs, &set)) return e;
      } else {
        return kOther;
      }
    }
    return simdjson::SUCCESS;
  }
};

// Reads the page in one pass; false when the body is not a page of the usual shape (out and the
// storage are then unspecified).
bool DecodeFast(const std::string& body, std::string* storage, GetQueryResultsOutput* out) {
  static thread_local od::parser parser;
  od::document doc;
  if (parser.iterate(body.data(), body.size(), body.capacity()).get(doc)) return false;
  od::object top;
  if (doc.get_object().get(top)) return false;
  FastDecoder d{storage, body.size()};
  if (d.Page(top, out)) return false;
  // Nothing may follow the top-level object.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace

Result<GetQueryResultsOutput> DecodeGetQueryResults(std::string body) {
  return DecodeGetQueryResults(&body);
}

Result<GetQueryResultsOutput> DecodeGetQueryResults(std::string* body_ptr) {
  static thread_local simdjson::dom::parser parser;
  std::string& body = *body_ptr;
  size_t len = body.size();
  if (body.capacity() < len + simdjson::SIMDJSON_PADDING) {
    body.reserve(len + simdjson::SIMDJSON_PADDING);
  }
  auto storage = std::make_shared<std::string>();
  storage->reserve(len);
  GetQueryResultsOutput out;
  if (DecodeFast(body, storage.get(), &out)) {
    out.Storage = std::move(storage);
    return out;
  }
  storage->clear();
  out = GetQueryResultsOutput();
  Decoder d{storage.get(), len};
  element doc;
  error_code err = parser.parse(body.data(), len, /*realloc_if_needed=*/false).get(doc);
  if (!err) {
    object top;
    err = doc.get_object().get(top);
    if (!err) err = d.Page(top, &out);
  }
  if (err) {
    return Error::New(
        absl::StrCat("operation error Athena: GetQueryResults, failed to decode response body: ",
                     simdjson::error_message(err)));
  }
  out.Storage = std::move(storage);
  return out;
}

}  // namespace tv::aws::athena
