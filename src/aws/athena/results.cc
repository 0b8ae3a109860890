// GetQueryResults pages, with simdjson (runtime-selected SIMD kernels). The page keeps its body;
// value texts are views into it where the text has no escapes, and into one block of copied texts
// otherwise (reserved at the body's size, which no set of texts exceeds, so views never move).
//
// A page of the usual shape is read in one pass with the on-demand front end, which builds no
// document tree. That pass answers only for a document it reads completely: every member known,
// every value of its expected type, nothing after the top-level object. Anything else (unknown
// members, escaped member names, nulls where the pass does not expect them, malformed text) is
// read again by the DOM decoder, which validates the whole document and gives the errors.
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "aws/athena/client.h"
#include "sdk/errorsource/errorsource.h"
#include "simdjson.h"

namespace tv::aws::athena {
namespace {

using simdjson::error_code;
using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;
namespace od = simdjson::ondemand;

// What a page's datum texts point into.
struct PageStorage {
  std::string body;
  std::string texts;
};

inline bool Hex4(const char* p, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p[i];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    v = v << 4 | d;
  }
  *out = v;
  return true;
}

// Unescapes the JSON string text starting at p (after its opening quote) onto out. False for any
// escape other than the simple ones, \uXXXX outside the surrogates and well-formed surrogate
// pairs: such a text is left to the full parse.
bool Unescape(const char* p, std::string* out) {
  while (true) {
    char c = *p++;
    if (c == '"') return true;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    switch (*p++) {
      case '"':
        out->push_back('"');
        break;
      case '\\':
        out->push_back('\\');
        break;
      case '/':
        out->push_back('/');
        break;
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'u': {
        uint32_t cp;
        if (!Hex4(p, &cp)) return false;
        p += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          uint32_t lo;
          if (p[0] != '\\' || p[1] != 'u' || !Hex4(p + 2, &lo) || lo < 0xDC00 || lo > 0xDFFF) {
            return false;
          }
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          return false;
        }
        if (cp < 0x80) {
          out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
          out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
          out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
          out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
          out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
          out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
          out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
          out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        break;
      }
      default:
        return false;
    }
  }
}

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

  static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  static uint64_t Load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static uint32_t Load4(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  // The member name is exactly this name (without escapes), compared in words. The name's bytes
  // and the quote after them lie within the padded body even when the member name is shorter.
  template <size_t N>
  static bool KeyIs(od::field& f, const char (&name)[N]) {
    constexpr size_t n = N - 1;
    static_assert(n >= 4);
    const char* k = reinterpret_cast<const char*>(f.key().raw());
    if (k[n] != '"') return false;
    if constexpr (n < 8) {
      return Load4(k) == Load4(name) && Load4(k + n - 4) == Load4(name + n - 4);
    } else {
      for (size_t i = 0; i + 8 < n; i += 8) {
        if (Load8(k + i) != Load8(name + i)) return false;
      }
      return Load8(k + n - 8) == Load8(name + n - 8);
    }
  }

  static error_code Key(od::field& f, std::string_view* out) {
    // Names with escapes never equal a known name and so fall back.
    od::raw_json_string k = f.key();
    for (std::string_view name : {"CatalogName", "SchemaName", "TableName", "Name", "Label", "Type",
                                  "Precision", "Scale", "Nullable", "CaseSensitive"}) {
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
        if (!KeyIs(f, "VarCharValue")) return kOther;
        // The first stage has checked that every string is closed, valid UTF-8 and free of
        // control characters. A string's token runs to the next structural character: its
        // closing quote, then only blanks (anything else is a token of its own, which the
        // iteration refuses). A text without escapes is the bytes between the quotes.
        od::value& v = f.value();
        std::string_view token = v.raw_json_token();
        od::raw_json_string raw;
        if (auto e = v.get_raw_json_string().get(raw)) return e;
        while (token.size() > 1 && IsBlank(token.back())) token.remove_suffix(1);
        if (token.size() < 2 || token.back() != '"') return kOther;
        const char* start = token.data() + 1;
        const size_t size = token.size() - 2;
        if (std::memchr(start, '\\', size) == nullptr) {
          d.VarCharValue = std::string_view(start, size);
        } else {
          // Reserved at the first copied text: no set of texts outgrows the body.
          if (storage->capacity() < body_size) storage->reserve(body_size);
          const size_t at = storage->size();
          if (!Unescape(start, storage)) return kOther;
          d.VarCharValue = std::string_view(storage->data() + at, storage->size() - at);
        }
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
        if (!KeyIs(f, "Data")) return kOther;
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
      if (KeyIs(f, "Rows")) {
        od::array arr;
        if (auto e = f.value().get_array().get(arr)) return e;
        if (auto e = Rows(arr, &set->Rows)) return e;
      } else if (KeyIs(f, "ResultSetMetadata")) {
        od::object md;
        if (auto e = f.value().get_object().get(md)) return e;
        ResultSetMetadata& meta = set->ResultSetMetadata.emplace();
        for (auto m_r : md) {
          od::field m;
          if (auto e = std::move(m_r).get(m)) return e;
          if (!KeyIs(m, "ColumnInfo")) return kOther;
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
      if (KeyIs(f, "NextToken")) {
        std::string s;
        if (auto e = Text(f.value(), &s)) return e;
        out->NextToken = std::move(s);
      } else if (KeyIs(f, "UpdateCount")) {
        int64_t n;
        if (auto e = f.value().get_int64().get(n)) return e;
        out->UpdateCount = n;
      } else if (KeyIs(f, "ResultSet")) {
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

// An answer that cannot be decoded is the service's (or the endpoint's) fault.
Error DecodeFailure(std::string_view why) {
  return backend::DownstreamError(Error::New(
      absl::StrCat("operation error Athena: GetQueryResults, failed to decode response body: ",
                   std::string(why))));
}

// A page with none of its members (an empty answer) is not an empty result.
bool IsEmptyPage(const GetQueryResultsOutput& out) {
  return !out.ResultSet && !out.UpdateCount && !out.NextToken;
}
Error EmptyPageError() { return DecodeFailure("the answer has no ResultSet"); }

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

// Decodes the page in the storage's body; the texts block takes the copied texts.
Result<GetQueryResultsOutput> DecodePage(std::shared_ptr<PageStorage> storage) {
  static thread_local simdjson::dom::parser parser;
  std::string& body = storage->body;
  const size_t len = body.size();
  if (body.capacity() < len + simdjson::SIMDJSON_PADDING) {
    body.reserve(len + simdjson::SIMDJSON_PADDING);
  }
  GetQueryResultsOutput out;
  if (DecodeFast(body, &storage->texts, &out)) {
    if (IsEmptyPage(out)) return EmptyPageError();
    out.Storage = std::move(storage);
    return out;
  }
  storage->texts.clear();
  storage->texts.reserve(len);
  out = GetQueryResultsOutput();
  Decoder d{&storage->texts, len};
  element doc;
  error_code err = parser.parse(body.data(), len, /*realloc_if_needed=*/false).get(doc);
  if (!err) {
    object top;
    err = doc.get_object().get(top);
    if (!err) err = d.Page(top, &out);
  }
  if (err) return DecodeFailure(simdjson::error_message(err));
  if (IsEmptyPage(out)) return EmptyPageError();
  out.Storage = std::move(storage);
  return out;
}

}  // namespace

Result<GetQueryResultsOutput> DecodeGetQueryResults(std::string body) {
  auto storage = std::make_shared<PageStorage>();
  storage->body = std::move(body);
  return DecodePage(std::move(storage));
}

Result<GetQueryResultsOutput> DecodeGetQueryResults(std::string* body) {
  auto storage = std::make_shared<PageStorage>();
  storage->body.reserve(body->size() + simdjson::SIMDJSON_PADDING);
  storage->body.assign(*body);
  return DecodePage(std::move(storage));
}

}  // namespace tv::aws::athena
