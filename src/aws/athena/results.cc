// GetQueryResults pages: parsed on demand, every value text copied once into one storage block
// per page (sized from the body, so views into it never move).
#include <utility>

#include "absl/strings/str_cat.h"
#include "aws/athena/client.h"
#include "simdjson.h"

namespace tv::aws::athena {
namespace {

namespace od = simdjson::ondemand;

struct Decoder {
  std::string* storage;

  simdjson::error_code Text(od::value v, std::string_view* out) {
    std::string_view s;
    if (auto e = v.get_string().get(s)) return e;
    size_t at = storage->size();
    storage->append(s);
    *out = std::string_view(storage->data() + at, s.size());
    return simdjson::SUCCESS;
  }

  simdjson::error_code OwnedText(od::value v, std::string* out) {
    std::string_view s;
    if (auto e = v.get_string().get(s)) return e;
    out->assign(s);
    return simdjson::SUCCESS;
  }

  simdjson::error_code OptOwned(od::value v, std::optional<std::string>* out) {
    bool null = false;
    if (v.is_null().get(null) == simdjson::SUCCESS && null) return simdjson::SUCCESS;
    std::string s;
    if (auto e = OwnedText(v, &s)) return e;
    *out = std::move(s);
    return simdjson::SUCCESS;
  }

  simdjson::error_code Rows(od::array arr, std::vector<Row>* rows) {
    for (auto row_v : arr) {
      od::object row_o;
      if (auto e = row_v.get_object().get(row_o)) return e;
      Row row;
      for (auto field : row_o) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        if (key != "Data") continue;
        od::array data;
        if (auto e = field.value().get_array().get(data)) return e;
        for (auto datum_v : data) {
          od::object datum_o;
          if (auto e = datum_v.get_object().get(datum_o)) return e;
          Datum d;
          for (auto df : datum_o) {
            std::string_view dk;
            if (auto e = df.unescaped_key().get(dk)) return e;
            if (dk != "VarCharValue") continue;
            od::value v;
            if (auto e = df.value().get(v)) return e;
            bool null = false;
            if (v.is_null().get(null) == simdjson::SUCCESS && null) continue;
            std::string_view s;
            if (auto e = Text(v, &s)) return e;
            d.VarCharValue = s;
          }
          row.Data.push_back(d);
        }
      }
      rows->push_back(std::move(row));
    }
    return simdjson::SUCCESS;
  }

  simdjson::error_code Int32(od::value v, std::optional<int32_t>* out) {
    int64_t i;
    if (auto e = v.get_int64().get(i)) return e;
    *out = static_cast<int32_t>(i);
    return simdjson::SUCCESS;
  }

  simdjson::error_code Columns(od::array arr, std::vector<ColumnInfo>* cols) {
    for (auto col_v : arr) {
      od::object col_o;
      if (auto e = col_v.get_object().get(col_o)) return e;
      ColumnInfo c;
      for (auto f : col_o) {
        std::string_view k;
        if (auto e = f.unescaped_key().get(k)) return e;
        od::value v;
        if (auto e = f.value().get(v)) return e;
        simdjson::error_code e = simdjson::SUCCESS;
        if (k == "Name") {
          e = OwnedText(v, &c.Name);
        } else if (k == "Type") {
          e = OwnedText(v, &c.Type);
        } else if (k == "CatalogName") {
          e = OwnedText(v, &c.CatalogName);
        } else if (k == "SchemaName") {
          e = OwnedText(v, &c.SchemaName);
        } else if (k == "TableName") {
          e = OwnedText(v, &c.TableName);
        } else if (k == "Label") {
          e = OwnedText(v, &c.Label);
        } else if (k == "Precision") {
          e = Int32(v, &c.Precision);
        } else if (k == "Scale") {
          e = Int32(v, &c.Scale);
        } else if (k == "Nullable") {
          e = OptOwned(v, &c.Nullable);
        } else if (k == "CaseSensitive") {
          bool b;
          e = v.get_bool().get(b);
          if (!e) c.CaseSensitive = b;
        }
        if (e) return e;
      }
      cols->push_back(std::move(c));
    }
    return simdjson::SUCCESS;
  }

  simdjson::error_code Page(od::object top, GetQueryResultsOutput* out) {
    for (auto field : top) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return e;
      od::value v;
      if (auto e = field.value().get(v)) return e;
      bool null = false;
      if (v.is_null().get(null) == simdjson::SUCCESS && null) continue;
      if (key == "NextToken") {
        std::string s;
        if (auto e = OwnedText(v, &s)) return e;
        out->NextToken = std::move(s);
      } else if (key == "UpdateCount") {
        int64_t n;
        if (auto e = v.get_int64().get(n)) return e;
        out->UpdateCount = n;
      } else if (key == "ResultSet") {
        od::object rs;
        if (auto e = v.get_object().get(rs)) return e;
        ResultSet set;
        for (auto rf : rs) {
          std::string_view rk;
          if (auto e = rf.unescaped_key().get(rk)) return e;
          od::value rv;
          if (auto e = rf.value().get(rv)) return e;
          bool rnull = false;
          if (rv.is_null().get(rnull) == simdjson::SUCCESS && rnull) continue;
          if (rk == "Rows") {
            od::array arr;
            if (auto e = rv.get_array().get(arr)) return e;
            if (auto e = Rows(arr, &set.Rows)) return e;
          } else if (rk == "ResultSetMetadata") {
            od::object md;
            if (auto e = rv.get_object().get(md)) return e;
            ResultSetMetadata meta;
            for (auto mf : md) {
              std::string_view mk;
              if (auto e = mf.unescaped_key().get(mk)) return e;
              if (mk != "ColumnInfo") continue;
              od::array arr;
              if (auto e = mf.value().get_array().get(arr)) return e;
              if (auto e = Columns(arr, &meta.ColumnInfo)) return e;
            }
            set.ResultSetMetadata = std::move(meta);
          }
        }
        out->ResultSet = std::move(set);
      }
    }
    return simdjson::SUCCESS;
  }
};

}  // namespace

Result<GetQueryResultsOutput> DecodeGetQueryResults(std::string body) {
  static thread_local od::parser parser;
  size_t len = body.size();
  body.reserve(len + simdjson::SIMDJSON_PADDING);
  auto storage = std::make_shared<std::string>();
  storage->reserve(len);
  GetQueryResultsOutput out;
  Decoder d{storage.get()};
  od::document doc;
  simdjson::error_code err =
      parser.iterate(simdjson::padded_string_view(body.data(), len, body.capacity())).get(doc);
  if (!err) {
    od::object top;
    err = doc.get_object().get(top);
    if (!err) err = d.Page(top, &out);
  }
  if (err) {
    return Error::New(absl::StrCat(
        "operation error Athena: GetQueryResults, failed to decode response body: ",
        simdjson::error_message(err)));
  }
  out.Storage = std::move(storage);
  return out;
}

}  // namespace tv::aws::athena
