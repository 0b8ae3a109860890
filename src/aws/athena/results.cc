// GetQueryResults pages: parsed with simdjson's DOM (runtime-selected SIMD kernels), every value
// text copied once into one storage block per page (sized from the body, so views into it never
// move), one allocation per row for its datums.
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

struct Decoder {
  std::string* storage;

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

  error_code Rows(array arr, std::vector<Row>* rows) {
    rows->reserve(arr.size());
    for (element row_v : arr) {
      object row_o;
      if (auto e = row_v.get_object().get(row_o)) return e;
      Row& row = rows->emplace_back();
      for (auto field : row_o) {
        if (field.key != "Data" || IsNull(field.value)) continue;
        array data;
        if (auto e = field.value.get_array().get(data)) return e;
        row.Data.reserve(data.size());
        for (element datum_v : data) {
          object datum_o;
          if (auto e = datum_v.get_object().get(datum_o)) return e;
          Datum& d = row.Data.emplace_back();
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
  Decoder d{storage.get()};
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
