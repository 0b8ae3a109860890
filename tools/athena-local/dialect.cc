/*
 * Turns Athena SQL into text for SQLite and tells which result columns of a query are boolean,
 * working on a flat list of tokens instead of a parsed tree. Tokenize loses nothing, so Rewrite
 * can replace some tokens and join the rest as written. Its first pass handles literals, casts and
 * names; the second folds INTERVAL arithmetic and takes the replacements of the first as operands.
 * BooleanColumns recognises casts by the names Rewrite gives them and answers false where it
 * cannot tell. Functions such as __interval_add are not SQLite's own and must be registered on the
 * connection.
 */
#include "tools/athena-local/dialect.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "tools/athena-local/civil_time.h"
#include "tools/athena-local/strings.h"

namespace tv::athenalocal {

// ---------------------------------------------------------------------------------------------
// Rewriting

namespace {

// kExpr never comes from Tokenize: Rewrite makes it for a finished replacement, which later steps
// treat as one operand.
enum class Tok { kSpace, kComment, kString, kIdent, kQuoted, kNumber, kPunct, kExpr };
struct Token {
  Tok kind;
  std::string text;
};

bool Sig(const Token& t) { return t.kind != Tok::kSpace && t.kind != Tok::kComment; }

Error SyntaxError(std::string_view what) { return Error::New(Cat("SYNTAX_ERROR: ", what)); }

// Splits s without gaps, so the token texts joined in order give s back. Punctuation comes out one
// character at a time; an unclosed comment or quote is an error.
Result<std::vector<Token>> Tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t j = i + 1;
    Tok kind;
    if (absl::ascii_isspace(c)) {
      while (j < s.size() && absl::ascii_isspace(static_cast<unsigned char>(s[j]))) ++j;
      kind = Tok::kSpace;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      j = s.find('\n', i);
      j = j == std::string_view::npos ? s.size() : j;
      kind = Tok::kComment;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      j = s.find("*/", i + 2);
      if (j == std::string_view::npos) return SyntaxError("unterminated comment");
      j += 2;
      kind = Tok::kComment;
    } else if (c == '\'' || c == '"' || c == '`') {
      for (;;) {
        if (j >= s.size()) {
          return SyntaxError(c == '\'' ? "unterminated string literal"
                                       : "unterminated quoted identifier");
        }
        if (static_cast<unsigned char>(s[j]) == c) {
          // A doubled quote is part of the text: 'it''s' stays one token, both inner quotes
          // included.
          if (j + 1 < s.size() && static_cast<unsigned char>(s[j + 1]) == c) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      kind = c == '\'' ? Tok::kString : Tok::kQuoted;
    } else if (absl::ascii_isdigit(c) || (c == '.' && j < s.size() &&
                                          absl::ascii_isdigit(static_cast<unsigned char>(s[j])))) {
      // A sign belongs to the number only straight after e or E: 1e-5 is one token, 1-5 is three.
      while (j < s.size() &&
             (absl::ascii_isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.' ||
              ((s[j] == '+' || s[j] == '-') && (s[j - 1] == 'e' || s[j - 1] == 'E')))) {
        ++j;
      }
      kind = Tok::kNumber;
    } else if (absl::ascii_isalpha(c) || c == '_' || c >= 0x80) {
      while (j < s.size() &&
             (absl::ascii_isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '$' ||
              static_cast<unsigned char>(s[j]) >= 0x80)) {
        ++j;
      }
      kind = Tok::kIdent;
    } else {
      kind = Tok::kPunct;
    }
    out.push_back({kind, std::string(s.substr(i, j - i))});
    i = j;
  }
  return out;
}

// Takes a whole single-quoted token, drops the outer quotes and halves the doubled ones: 'it''s'
// gives it's.
std::string Unquote(std::string_view lit) {
  std::string out;
  for (size_t i = 1; i + 1 < lit.size(); ++i) {
    out.push_back(lit[i]);
    if (lit[i] == '\'' && lit[i + 1] == '\'') ++i;
  }
  return out;
}

std::string QuoteLiteral(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

// Quoted identifiers never match, so a column written "date" is not taken for the keyword.
bool IsWord(const Token& t, std::string_view w) { return t.kind == Tok::kIdent && IEq(t.text, w); }
bool IsPunct(const Token& t, char c) {
  return t.kind == Tok::kPunct && t.text.size() == 1 && t.text[0] == c;
}

// Returns t.size() when nothing significant follows, whereas PrevSig returns npos; callers have to
// test for the right one.
size_t NextSig(const std::vector<Token>& t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (Sig(t[i])) return i;
  }
  return t.size();
}
// The previous significant token, or npos.
size_t PrevSig(const std::vector<Token>& t, size_t i) {
  while (i > 0) {
    --i;
    if (Sig(t[i])) return i;
  }
  return std::string::npos;
}

// open must be the index of a "(". Returns t.size() when it is never closed. Parentheses in
// strings and comments do not count, as they are inside other tokens.
size_t MatchingClose(const std::vector<Token>& t, size_t open) {
  int depth = 0;
  for (size_t i = open; i < t.size(); ++i) {
    if (IsPunct(t[i], '(')) ++depth;
    if (IsPunct(t[i], ')') && --depth == 0) return i;
  }
  return t.size();
}

size_t MatchingOpen(const std::vector<Token>& t, size_t close) {
  int depth = 0;
  for (size_t i = close + 1; i-- > 0;) {
    if (IsPunct(t[i], ')')) ++depth;
    if (IsPunct(t[i], '(') && --depth == 0) return i;
  }
  return std::string::npos;
}

// Words that may stand before "(" without being a function name. Rewrite asks this so that in
// `where (a) + INTERVAL '1' day` the operand is (a) and not where (a).
bool IsKeyword(const Token& t) {
  static const char* const kWords[] = {"and",    "or",   "not",    "between", "in",    "where",
                                       "select", "when", "then",   "else",    "on",    "by",
                                       "as",     "from", "having", "join",    "case",  "exists",
                                       "is",     "like", "over",   "using",   "values"};
  if (t.kind != Tok::kIdent) return false;
  for (const char* w : kWords) {
    if (IEq(t.text, w)) return true;
  }
  return false;
}

// The cast target for CAST(... AS type): the replacement function, "" to keep SQLite's own CAST,
// or an error for types that cannot be represented.
Result<std::string> CastFunction(std::string_view type, bool try_cast) {
  std::string t = Lower(type);
  // Parameters are ignored: decimal(10,2) is looked up as decimal and so becomes a cast to double.
  if (size_t p = t.find('('); p != std::string::npos) t.resize(p);
  std::string prefix = try_cast ? "__try_cast_" : "__cast_";
  if (t == "varchar" || t == "char" || t == "string")
    return std::string(try_cast ? "__try_cast_varchar" : "");
  if (t == "bigint" || t == "integer" || t == "int" || t == "smallint" || t == "tinyint") {
    return prefix + "bigint";
  }
  if (t == "double" || t == "real" || t == "float" || t == "decimal") return prefix + "double";
  if (t == "timestamp" || t == "date" || t == "boolean") return prefix + t;
  return Error::New(Cat("NOT_SUPPORTED: CAST to ", type, " is not supported"));
}

// In kUnits exactly one of months and ms is nonzero. Months are kept apart because their length in
// milliseconds varies.
struct IntervalUnit {
  const char* name;
  int64_t months;
  int64_t ms;
};
constexpr IntervalUnit kUnits[] = {{"year", 12, 0},       {"month", 1, 0},
                                   {"day", 0, kMsPerDay}, {"hour", 0, 3600000},
                                   {"minute", 0, 60000},  {"second", 0, 1000}};

}  // namespace

Result<std::string> Rewrite(std::string_view sql) {
  auto toks = Tokenize(sql);
  if (!toks.ok()) return toks.error();
  std::vector<Token>& in = *toks;

  // Pass 1: typed literals, casts, the catalog qualifier and current_timestamp.
  std::vector<Token> t;
  // Marks the "AS type" part of a cast, already dealt with when the word CAST was read. The
  // operand is not marked, so casts and literals inside it are rewritten in their turn.
  std::vector<bool> drop(in.size(), false);
  for (size_t i = 0; i < in.size(); ++i) {
    if (drop[i]) continue;
    const Token& tok = in[i];
    size_t n = NextSig(in, i);
    bool next_is_string = n < in.size() && in[n].kind == Tok::kString;
    if ((IsWord(tok, "timestamp") || IsWord(tok, "date")) && next_is_string) {
      std::string v = Unquote(in[n].text);
      auto ms = ParseTimestamp(v);
      bool is_date = IsWord(tok, "date");
      // ParseTimestamp also takes a time of day, so a date is held to 10 characters: DATE
      // '2024-01-31 10:00' is refused.
      if (!ms || (is_date && v.size() != 10)) {
        return Error::New(Cat("INVALID_LITERAL: '", v, "' is not a valid ",
                              is_date ? "date" : "timestamp", " literal"));
      }
      // Brings the literal to the stored form, since times are compared as text: TIMESTAMP
      // '2024-01-31' becomes '2024-01-31 00:00:00.000'.
      std::string lit;
      if (is_date) {
        AppendDate(*ms, &lit);
      } else {
        AppendTimestamp(*ms, &lit);
      }
      t.push_back({Tok::kString, QuoteLiteral(lit)});
      i = n;
      continue;
    }
    if ((IsWord(tok, "current_timestamp") || IsWord(tok, "localtimestamp")) &&
        !(n < in.size() && IsPunct(in[n], '('))) {
      // One kExpr token, so that pass 2 can take it as the operand in `current_timestamp -
      // INTERVAL '1' day`.
      t.push_back({Tok::kExpr, "now()"});
      continue;
    }
    // SQLite has no catalog level above the schema, so awsdatacatalog.db.requests becomes
    // db.requests. Moving i to n removes the dot as well.
    if ((IsWord(tok, "awsdatacatalog") ||
         (tok.kind == Tok::kQuoted &&
          IEq(tok.text.substr(1, tok.text.size() - 2), "awsdatacatalog"))) &&
        n < in.size() && IsPunct(in[n], '.')) {
      i = n;
      continue;
    }
    if ((IsWord(tok, "cast") || IsWord(tok, "try_cast")) && n < in.size() && IsPunct(in[n], '(')) {
      size_t close = MatchingClose(in, n);
      if (close == in.size()) return SyntaxError("unbalanced parentheses in CAST");
      // The last AS at the top level of the parentheses.
      size_t as = std::string::npos;
      // The AS of a nested cast lies at depth 1 or more, so in CAST(CAST(a AS varchar) AS bigint)
      // the outer cast finds the one before bigint.
      int depth = 0;
      for (size_t k = n + 1; k < close; ++k) {
        if (IsPunct(in[k], '(')) ++depth;
        if (IsPunct(in[k], ')')) --depth;
        if (depth == 0 && IsWord(in[k], "as")) as = k;
      }
      if (as == std::string::npos) return SyntaxError("CAST without AS");
      // Joined without spaces, so a type of several words is looked up as one: timestamp with time
      // zone becomes timestampwithtimezone and is refused.
      std::string type;
      for (size_t k = as + 1; k < close; ++k) {
        if (Sig(in[k])) type += in[k].text;
      }
      auto fn = CastFunction(type, IsWord(tok, "try_cast"));
      if (!fn.ok()) return fn.error();
      if (fn->empty()) {
        t.push_back({Tok::kIdent, "CAST"});
        continue;
      }
      t.push_back({Tok::kIdent, *fn});
      // Dropping starts right after the operand, so CAST(x AS bigint) becomes __cast_bigint(x). A
      // line comment before AS has to go too: without its newline it would swallow the closing
      // parenthesis.
      for (size_t k = PrevSig(in, as) + 1; k < close; ++k) drop[k] = true;
      continue;
    }
    // Refused only as the first word of a statement; elsewhere these words may be names.
    if (IsWord(tok, "vacuum") || IsWord(tok, "attach") || IsWord(tok, "detach")) {
      if (PrevSig(in, i) == std::string::npos || IsPunct(in[PrevSig(in, i)], ';')) {
        return Error::New(Cat("NOT_SUPPORTED: ", Upper(tok.text), " is not supported"));
      }
    }
    t.push_back(tok);
  }

  // Pass 2: `operand ± INTERVAL 'n' unit` becomes __interval_add(operand, months, ms).
  for (size_t i = 0; i < t.size(); ++i) {
    if (!IsWord(t[i], "interval")) continue;
    auto unsupported = [](std::string_view why) {
      return Error::New(
          Cat("NOT_SUPPORTED: INTERVAL is supported as `expression + INTERVAL 'n' unit` or "
              "`expression - INTERVAL 'n' unit` (",
              why, ")"));
    };
    size_t v = NextSig(t, i);
    size_t u = v < t.size() ? NextSig(t, v) : t.size();
    if (v >= t.size() || t[v].kind != Tok::kString || u >= t.size()) {
      return unsupported("an interval needs a quoted amount and a unit");
    }
    const IntervalUnit* unit = nullptr;
    for (const auto& cand : kUnits) {
      if (IsWord(t[u], cand.name)) unit = &cand;
    }
    if (!unit) return unsupported(Cat("unknown unit ", t[u].text));
    double amount = 0;
    std::string amount_text = Unquote(t[v].text);
    // Months cannot be split, so '1.5' month is refused while '1.5' day gives 129600000 ms. The
    // limit of 1e9 keeps the results within int64_t: 1e9 days are 8.64e16 ms. isfinite is needed
    // because a NaN is not above the limit.
    if (!absl::SimpleAtod(amount_text, &amount) || !std::isfinite(amount) ||
        std::fabs(amount) > 1e9 || (unit->months && amount != std::floor(amount))) {
      return unsupported(Cat("bad amount '", amount_text, "'"));
    }
    size_t op = PrevSig(t, i);
    if (op == std::string::npos || !(IsPunct(t[op], '+') || IsPunct(t[op], '-'))) {
      return unsupported("no + or - before INTERVAL");
    }
    double sign = IsPunct(t[op], '-') ? -1 : 1;
    size_t end = PrevSig(t, op);
    if (end == std::string::npos) return unsupported("no left operand");
    // Walks back from the operator to where the operand begins: over a parenthesized part and the
    // function name before it, or over a dotted name such as r.time.
    size_t start = end;
    if (IsPunct(t[end], ')')) {
      start = MatchingOpen(t, end);
      if (start == std::string::npos) return SyntaxError("unbalanced parentheses");
      size_t fn = PrevSig(t, start);
      if (fn != std::string::npos && t[fn].kind == Tok::kIdent && !IsKeyword(t[fn])) start = fn;
    } else if (t[end].kind == Tok::kIdent || t[end].kind == Tok::kQuoted ||
               t[end].kind == Tok::kString || t[end].kind == Tok::kExpr ||
               t[end].kind == Tok::kNumber) {
      for (;;) {
        size_t dot = PrevSig(t, start);
        if (dot == std::string::npos || !IsPunct(t[dot], '.')) break;
        size_t q = PrevSig(t, dot);
        if (q == std::string::npos || !(t[q].kind == Tok::kIdent || t[q].kind == Tok::kQuoted))
          break;
        start = q;
      }
    } else {
      return unsupported("the left operand is not a column, literal or function call");
    }
    size_t before = PrevSig(t, start);
    // In `a * b + INTERVAL '1' day` only b would be wrapped, which is a different expression from
    // adding the interval to the product, so the query has to say what it means.
    if (before != std::string::npos && t[before].kind == Tok::kPunct &&
        std::strchr("*/%+-|", t[before].text[0]) != nullptr) {
      return unsupported("put the left operand in parentheses");
    }
    std::string operand;
    for (size_t k = start; k <= end; ++k) operand += t[k].text;
    // `time - INTERVAL '7' day` has sign -1, which gives months -7 * 0 = 0 and ms -604800000,
    // hence __interval_add(time,0,-604800000).
    double ms = sign * amount * static_cast<double>(unit->ms);
    int64_t months = static_cast<int64_t>(sign * amount) * unit->months;
    Token expr{Tok::kExpr, Cat("__interval_add(", operand, ",", months, ",",
                               static_cast<int64_t>(std::llround(ms)), ")")};
    // Removes everything after start up to and including the unit, then puts the call at start.
    // The scan resumes there, so a second INTERVAL added to the same operand wraps this call in
    // another.
    t.erase(t.begin() + static_cast<std::ptrdiff_t>(start) + 1,
            t.begin() + static_cast<std::ptrdiff_t>(u) + 1);
    t[start] = std::move(expr);
    i = start;
  }

  std::string out;
  out.reserve(sql.size() + 32);
  for (const Token& tok : t) out += tok.text;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Boolean result columns

namespace {

// A significant token and whether it directly follows the previous one (no space between), so
// that "<" "=" reads as "<=" but "<" "=" with a space between does not.
struct SigToken {
  const Token* tok;
  bool glued;
};

bool IsWordIn(const Token& t, std::initializer_list<std::string_view> words) {
  if (t.kind != Tok::kIdent) return false;
  for (std::string_view w : words) {
    if (IEq(t.text, w)) return true;
  }
  return false;
}

// Parentheses and CASE ... END nest; other tokens do not.
int Nesting(const Token& t) {
  if (IsPunct(t, '(') || IsWord(t, "case")) return 1;
  if (IsPunct(t, ')') || IsWord(t, "end")) return -1;
  return 0;
}

// The index of the token that closes the one at open, or e.
size_t Closing(const std::vector<SigToken>& s, size_t open, size_t e) {
  int depth = 0;
  for (size_t i = open; i < e; ++i) {
    depth += Nesting(*s[i].tok);
    if (depth == 0) return i;
  }
  return e;
}

// Whether the operator SQLite reads at s[i] (punctuation) compares; *len is the number of tokens
// it spans. SQLite reads the longest operator: "<<" shifts, "->" extracts JSON.
bool ComparisonAt(const std::vector<SigToken>& s, size_t i, size_t e, size_t* len) {
  std::string op;
  for (size_t k = i; k < e && k < i + 3; ++k) {
    if (s[k].tok->kind != Tok::kPunct || (k > i && !s[k].glued)) break;
    op += s[k].tok->text;
  }
  // Longer operators come before their own prefixes, as the first match wins. In a->>'x' three
  // tokens are read as one operator, so the > in it is no comparison.
  static constexpr std::string_view kLong[] = {"->>", "->", "<=", "<>", "<<",
                                               ">=",  ">>", "==", "!=", "||"};
  std::string_view read = std::string_view(op).substr(0, 1);
  for (std::string_view o : kLong) {
    if (std::string_view(op).starts_with(o)) {
      read = o;
      break;
    }
  }
  *len = read.size();
  for (std::string_view c : {"=", "==", "!=", "<>", "<", "<=", ">", ">="}) {
    if (read == c) return true;
  }
  return false;
}

// The parts of [b, e) between the top-level occurrences of word; the AND of a BETWEEN does not
// split.
std::vector<std::pair<size_t, size_t>> SplitTop(const std::vector<SigToken>& s, size_t b, size_t e,
                                                std::string_view word) {
  std::vector<std::pair<size_t, size_t>> parts;
  int depth = 0, between = 0;
  size_t start = b;
  for (size_t i = b; i < e; ++i) {
    const Token& t = *s[i].tok;
    depth += Nesting(t);
    if (depth != 0) continue;
    if (IsWord(t, "between")) {
      ++between;
    } else if (IsWord(t, word)) {
      // In `a between 1 and 2 and b` the first "and" completes the BETWEEN and only the second
      // splits.
      if (word == "and" && between > 0) {
        --between;
        continue;
      }
      parts.emplace_back(start, i);
      start = i + 1;
    }
  }
  parts.emplace_back(start, e);
  return parts;
}

// Whether the expression [b, e) is boolean. Comparisons bind more loosely than every operator but
// NOT, AND and OR, so once those are split off, a comparison operator at the top level makes the
// whole expression a comparison. depth bounds the recursion.
bool IsBooleanExpr(const std::vector<SigToken>& s, size_t b, size_t e, int depth) {
  if (b >= e || depth <= 0) return false;
  const Token& first = *s[b].tok;
  // Peeled only when the pair encloses everything: `(a) = (b)` goes on to the operator scan below.
  if (IsPunct(first, '(') && Closing(s, b, e) == e - 1) {
    if (IsWordIn(*s[b + 1].tok, {"select", "with", "values"})) return false;  // a subquery
    return IsBooleanExpr(s, b + 1, e - 1, depth - 1);
  }
  // OR binds most loosely, so it is split first. Every part has to be boolean: `a > 1 and flag`
  // gives false, because the type of a bare column is not known here.
  for (std::string_view word : {"or", "and"}) {
    auto parts = SplitTop(s, b, e, word);
    if (parts.size() > 1) {
      for (const auto& [pb, pe] : parts) {
        if (!IsBooleanExpr(s, pb, pe, depth - 1)) return false;
      }
      return true;
    }
  }
  if (IsWord(first, "not")) return IsBooleanExpr(s, b + 1, e, depth - 1);
  if (e - b == 1) return IsWordIn(first, {"true", "false"});
  if (IsWordIn(first, {"exists", "__cast_boolean", "__try_cast_boolean"}) &&
      IsPunct(*s[b + 1].tok, '(') && Closing(s, b + 1, e) == e - 1) {
    return true;
  }
  // Only operators at level 0 count, so neither count(a > 1) nor a comparison inside CASE makes
  // the whole boolean. NOT LIKE and NOT IN are caught at their second word; `a NOT NULL` needs the
  // look ahead.
  int level = 0;
  for (size_t i = b; i < e;) {
    const Token& t = *s[i].tok;
    int n = Nesting(t);
    level += n;
    if (level == 0 && n == 0) {
      if (IsWordIn(
              t, {"is", "in", "like", "glob", "regexp", "match", "between", "isnull", "notnull"}) ||
          (IsWord(t, "not") && i + 1 < e && IsWord(*s[i + 1].tok, "null"))) {
        return true;
      }
      if (t.kind == Tok::kPunct) {
        size_t len = 1;
        if (ComparisonAt(s, i, e, &len)) return true;
        // Steps over the whole operator, so its later characters are not read again as operators
        // of their own.
        i += len;
        continue;
      }
    }
    ++i;
  }
  return false;
}

// The end of a result item's expression: before "AS alias" or a bare alias.
size_t ExpressionEnd(const std::vector<SigToken>& s, size_t b, size_t e) {
  int depth = 0;
  for (size_t i = b; i < e; ++i) {
    depth += Nesting(*s[i].tok);
    // The AS of a cast lies inside its parentheses and is passed over.
    if (depth == 0 && IsWord(*s[i].tok, "as")) return i;
  }
  if (e - b < 2) return e;
  const Token& last = *s[e - 1].tok;
  const Token& prev = *s[e - 2].tok;
  // A bare alias is a name or string straight after a finished operand. In `a > 1 big` the 1 is
  // such an operand, so big is cut off; in `a > b` an operator stands before b, so b stays.
  bool alias = last.kind == Tok::kQuoted || last.kind == Tok::kString ||
               (last.kind == Tok::kIdent &&
                !IsWordIn(last, {"null", "true", "false", "isnull", "notnull", "end"}));
  bool after_operand =
      prev.kind == Tok::kNumber || prev.kind == Tok::kString || prev.kind == Tok::kQuoted ||
      IsPunct(prev, ')') ||
      (prev.kind == Tok::kIdent &&
       !IsWordIn(prev, {"and",    "or",    "not",     "is",       "in",      "like", "glob",
                        "regexp", "match", "between", "escape",   "collate", "case", "when",
                        "then",   "else",  "exists",  "distinct", "select",  "all"}));
  return alias && after_operand ? e - 1 : e;
}

// True for * and t.*; count(*) ends in a parenthesis and does not match.
bool IsStarItem(const std::vector<SigToken>& s, size_t b, size_t e) {
  return e > b && IsPunct(*s[e - 1].tok, '*') && (e - b == 1 || IsPunct(*s[e - 2].tok, '.'));
}

}  // namespace

// Gives one flag for each of ncols result columns. Text that cannot be tokenized, unbalanced
// parentheses in the select list or a column count that does not fit leave all flags false.
std::vector<bool> BooleanColumns(std::string_view sql, int ncols) {
  std::vector<bool> out(static_cast<size_t>(std::max(ncols, 0)), false);
  auto toks = Tokenize(sql);
  if (!toks.ok() || out.empty()) return out;
  std::vector<SigToken> s;
  bool glued = false;
  for (const Token& t : *toks) {
    if (Sig(t)) s.push_back({&t, glued});
    glued = Sig(t);
  }
  // The outermost SELECT is the first at the top level (a WITH clause holds its queries in
  // parentheses).
  size_t i = 0;
  for (int depth = 0; i < s.size(); ++i) {
    if (depth == 0 && IsWord(*s[i].tok, "select")) break;
    depth += Nesting(*s[i].tok);
  }
  if (i == s.size()) return out;
  ++i;
  if (i < s.size() && IsWordIn(*s[i].tok, {"distinct", "all"})) ++i;
  std::vector<std::pair<size_t, size_t>> items;
  size_t start = i;
  // Runs one step past the last token to close an item that ends with the text. A FROM inside
  // parentheses, as in a subquery, does not end the list.
  for (int depth = 0; i <= s.size(); ++i) {
    if (i == s.size()) {
      if (depth != 0) return out;
      items.emplace_back(start, i);
      break;
    }
    const Token& t = *s[i].tok;
    if (depth == 0 && (IsPunct(t, ',') || IsPunct(t, ';') ||
                       IsWordIn(t, {"from", "where", "group", "having", "window", "order", "limit",
                                    "union", "intersect", "except"}))) {
      items.emplace_back(start, i);
      if (!IsPunct(t, ',')) break;
      start = i + 1;
      continue;
    }
    depth += Nesting(t);
    if (depth < 0) return out;
  }
  // Items before the first "*" are the first columns, items after the last one the last columns.
  size_t first_star = items.size(), last_star = items.size();
  for (size_t k = 0; k < items.size(); ++k) {
    if (IsStarItem(s, items[k].first, items[k].second)) {
      if (first_star == items.size()) first_star = k;
      last_star = k;
    }
  }
  // A star stands for an unknown number of columns, so items before it are counted from the left
  // and items after it from the right. `a > 1, *, b = 2` with ncols 6 sets flags 0 and 5, and the
  // columns of the star stay false. Without a star the counts must agree exactly.
  size_t n = out.size();
  size_t tail = first_star == items.size() ? 0 : items.size() - last_star - 1;
  if (first_star == items.size() ? items.size() != n : first_star + tail > n) return out;
  constexpr int kMaxDepth = 64;
  for (size_t k = 0; k < first_star; ++k) {
    auto [b, e] = items[k];
    out[k] = IsBooleanExpr(s, b, ExpressionEnd(s, b, e), kMaxDepth);
  }
  for (size_t k = items.size() - tail; k < items.size(); ++k) {
    auto [b, e] = items[k];
    out[n - (items.size() - k)] = IsBooleanExpr(s, b, ExpressionEnd(s, b, e), kMaxDepth);
  }
  return out;
}

}  // namespace tv::athenalocal
