/*
 * Checks the SQL layer from driver registry to value conversion, mostly against a scripted
 * in-memory driver. A test registers a driver under a unique name, stores result sets under a
 * query text, opens a handle and then reads rows through Next, Scan and NextResultSet. The script
 * stored under the empty text also answers queries that have no script of their own, such as "q"
 * and "select". The last tests need no handle: they call the conversion functions directly with a
 * table of sources, targets and expected errors.
 */
#include "sql/sql.h"

#include <gtest/gtest.h>

#include <thread>

#include "memdriver.h"
#include "sql/value.h"

namespace tv::sql {
namespace {

using testing::MemColumn;
using testing::MemDriver;
using testing::MemResultSet;
using testing::MemScript;

// Each inner vector is one row, with its values in the order of the columns.
MemResultSet Set(std::vector<MemColumn> cols, std::vector<std::vector<Value>> rows) {
  MemResultSet rs;
  rs.columns = std::move(cols);
  rs.rows = std::move(rows);
  return rs;
}

// Register refuses a name that is already taken, so every caller passes a name of its own.
std::shared_ptr<MemDriver> Driver(const std::string& name) {
  auto d = testing::RegisterMemDriver(name);
  EXPECT_NE(d, nullptr);
  return d;
}

TEST(Registry, RegisterOpenAndUnknownDriver) {
  auto d = Driver("registry-test");
  EXPECT_EQ(Register("registry-test", d).Text(),
            "sql: Register called twice for driver registry-test");
  EXPECT_EQ(Register("x", nullptr).Text(), "sql: Register driver is nil");
  auto names = Drivers();
  EXPECT_NE(std::find(names.begin(), names.end(), "registry-test"), names.end());
  auto db = Open("registry-test", "dsn");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(d->opened(), 0) << "opening a handle connects lazily";
  auto missing = Open("no-such-driver", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "sql: unknown driver \"no-such-driver\" (forgotten import?)");
}

TEST(Rows, IteratesResultSetsAndReportsColumns) {
  auto d = Driver("rows-test");
  MemScript s;
  // The second row holds a NULL in column b, which must come out as an invalid NullString and so
  // as nullopt in the list below.
  s.sets.push_back(Set({{"a", "bigint", true, true, ScanType::kNullInt64},
                        {"b", "varchar", false, false, ScanType::kNone}},
                       {{int64_t{1}, std::string("x")}, {int64_t{2}, Value()}}));
  s.sets.push_back(Set({{"c", "double", true, true, ScanType::kFloat64}}, {{3.5}}));
  d->SetScript("", s);
  auto db = *Open("rows-test", "");
  auto rows = db->QueryContext(Context::Background(), "select", {Named("p", int64_t{7})});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  auto types = (*rows)->ColumnTypes();
  ASSERT_TRUE(types.ok());
  ASSERT_EQ(types->size(), 2u);
  EXPECT_EQ((*types)[0].Name, "a");
  EXPECT_EQ((*types)[0].DatabaseTypeName, "bigint");
  EXPECT_TRUE((*types)[0].Nullable && (*types)[0].NullableKnown);
  EXPECT_FALSE((*types)[1].NullableKnown);
  EXPECT_EQ((*types)[1].ScanType, ScanType::kNone);

  // The alternative held by each element selects the conversion. The same vector serves both rows,
  // so Scan has to clear Valid again when the second row brings a NULL.
  std::vector<ScanValue> dest = {NullInt64{}, NullString{}};
  std::vector<std::pair<int64_t, std::optional<std::string>>> got;
  while ((*rows)->Next()) {
    ASSERT_FALSE((*rows)->Scan(dest));
    auto& s2 = std::get<NullString>(dest[1]);
    got.emplace_back(std::get<NullInt64>(dest[0]).Int64,
                     s2.Valid ? std::optional<std::string>(s2.String) : std::nullopt);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].second, std::nullopt);
  // Moving to the next set does not select a row; Next is called again before the Scan.
  ASSERT_TRUE((*rows)->NextResultSet());
  EXPECT_EQ(*(*rows)->Columns(), std::vector<std::string>{"c"});
  ASSERT_TRUE((*rows)->Next());
  std::vector<ScanValue> one = {double{}};
  ASSERT_FALSE((*rows)->Scan(one));
  EXPECT_EQ(std::get<double>(one[0]), 3.5);
  EXPECT_FALSE((*rows)->Next());
  EXPECT_FALSE((*rows)->NextResultSet());
  EXPECT_FALSE((*rows)->Err());
  ASSERT_EQ(d->args().size(), 1u);
  EXPECT_EQ(d->args()[0][0].name, "p");
  // Ordinals count from 1, for named arguments too.
  EXPECT_EQ(d->args()[0][0].ordinal, 1);
  EXPECT_FALSE((*rows)->Close());
  EXPECT_EQ(db->Stats().Idle, 1) << "the connection returns to the pool";
}

TEST(Rows, DeferredErrorScanErrorsAndNoRows) {
  auto d = Driver("rows-err-test");
  MemScript s;
  s.sets.push_back(
      Set({{"a", "", true, true, ScanType::kAny}}, {{std::string("x")}, {std::string("y")}}));
  s.row_error = Error::New("network went away");
  // The set has two rows, but the error comes after one: the first Next succeeds and the second
  // returns false.
  s.row_error_after = 1;
  d->SetScript("", s);
  MemScript empty;
  empty.sets.push_back(Set({{"a", "", true, true, ScanType::kAny}}, {}));
  d->SetScript("empty", empty);
  auto db = *Open("rows-err-test", "");

  auto rows = db->Query("q").value();
  std::vector<ScanValue> dest = {NullInt64{}};
  EXPECT_EQ(rows->Scan(dest).Text(), "sql: Scan called without calling Next");
  ASSERT_TRUE(rows->Next());
  // A failed Scan does not end the iteration. The row stays current, and the next check scans it
  // again with the wrong number of targets.
  Error err = rows->Scan(dest);
  EXPECT_EQ(err.Text(),
            "sql: Scan error on column index 0, name \"a\": converting driver value type string "
            "(\"x\") to a NullInt64: invalid syntax");
  std::vector<ScanValue> two = {Value(), Value()};
  EXPECT_EQ(rows->Scan(two).Text(), "sql: expected 1 destination arguments in Scan, not 2");
  // Next returns false at the end of the data and on failure alike, and only Err tells the two
  // apart.
  EXPECT_FALSE(rows->Next());
  EXPECT_EQ(rows->Err().Text(), "network went away");

  std::vector<ScanValue> any = {Value()};
  // A single-row query returns no error itself; an empty result shows up when the row is scanned.
  EXPECT_TRUE(Is(db->QueryRowContext(Context::Background(), "empty").Scan(any), ErrNoRows()));
  // This script fails after its first row, and reading that one row still succeeds.
  Row row = db->QueryRowContext(Context::Background(), "q");
  ASSERT_FALSE(row.Scan(any));
  // A Value target keeps the driver's own type, hence the two nested lookups.
  EXPECT_EQ(std::get<std::string>(std::get<Value>(any[0])), "x");
}

TEST(DB, PoolLimitsWaitsAndHonoursTheContext) {
  auto d = Driver("pool-test");
  MemScript s;
  s.sets.push_back(Set({{"a", "", true, true, ScanType::kAny}}, {{int64_t{1}}}));
  d->SetScript("", s);
  auto db = *Open("pool-test", "");
  // With a cap of one, the open rows in first hold the only connection and the next query has to
  // wait.
  db->SetMaxOpenConns(1);
  auto first = db->Query("q").value();
  EXPECT_EQ(db->Stats().InUse, 1);
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(60));
  auto blocked = db->QueryContext(ctx, "q");
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(Is(blocked.error(), DeadlineExceeded()));
  // The rows are closed on another thread because the main thread is waiting in Query by then. The
  // join below also keeps first alive until the lambda is done with it.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(first->Close());
  });
  auto second = db->Query("q");
  releaser.join();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(d->opened(), 1) << "the released connection is reused";
  // Ping needs the single connection as well, so these rows must give it back first.
  EXPECT_FALSE((*second)->Close());
  EXPECT_FALSE(db->Ping());
  EXPECT_FALSE(db->Close());
  EXPECT_EQ(d->closed(), 1);
  EXPECT_TRUE(Is(db->Query("q").error(), ErrDBClosed()));
}

TEST(DB, BadConnectionIsRetriedOnAFreshOne) {
  // A base class is looked up among types only, so Driver means the driver interface here and not
  // the helper function above.
  struct Flaky : public Driver {
    int opens = 0;
    Result<std::shared_ptr<Conn>> Open(const std::string&) override {
      struct C : public Conn {
        bool bad;
        explicit C(bool b) : bad(b) {}
        Result<std::unique_ptr<DriverRows>> QueryContext(const Context&, const std::string&,
                                                         const std::vector<NamedArg>&) override {
          // A bad-connection error makes the pool drop the connection and try again on another
          // one, while any other error goes to the caller. The two texts show which connection
          // answered.
          if (bad) return ErrBadConn();
          return Error::New("second connection reached");
        }
        // The argument check runs before the query is sent: the refused query below reports this
        // error and not the one from QueryContext.
        Error CheckNamedValue(NamedArg* a) override {
          return a->name == "queryID" ? Error()
                                      : Error::New("only queryID parameters are supported");
        }
        Error Close() override { return Error(); }
      };
      // Just the first connection is bad: opens is 0 before the first increment and 1 before the
      // second.
      return std::shared_ptr<Conn>(std::make_shared<C>(opens++ == 0));
    }
  };
  auto flaky = std::make_shared<Flaky>();
  auto db = OpenDB(flaky);
  auto rows = db->Query("q", {Named("queryID", std::string("1"))});
  EXPECT_EQ(rows.error().Text(), "second connection reached");
  // One open for the bad connection and one for its replacement.
  EXPECT_EQ(flaky->opens, 2);
  auto refused = db->Query("q", {Named("other", int64_t{1})});
  EXPECT_EQ(refused.error().Text(),
            "sql: converting argument \"other\" type: only queryID parameters are supported");
}

// ---- scanning ----

struct ScanCase {
  const char* name;
  Value src;
  // The alternative held here picks the target type. Its content matters too: the NULL case starts
  // from a valid 9 to show that the old value is cleared.
  ScanValue dst;
  ScanValue want;     // compared through a visitor below
  // Never null, since the loop reads its first character.
  const char* error;  // empty: success
};

// Compares two scan values by alternative and then by content. The index check comes first, so the
// std::get on b cannot throw. The wrappers are compared member by member, floats for exact
// equality.
bool SameScan(const ScanValue& a, const ScanValue& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, NullString>)
          return x.Valid == y.Valid && x.String == y.String;
        else if constexpr (std::is_same_v<T, NullInt64>)
          return x.Valid == y.Valid && x.Int64 == y.Int64;
        else if constexpr (std::is_same_v<T, NullInt32>)
          return x.Valid == y.Valid && x.Int32 == y.Int32;
        else if constexpr (std::is_same_v<T, NullInt16>)
          return x.Valid == y.Valid && x.Int16 == y.Int16;
        else if constexpr (std::is_same_v<T, NullByte>)
          return x.Valid == y.Valid && x.Byte == y.Byte;
        else if constexpr (std::is_same_v<T, NullFloat64>)
          return x.Valid == y.Valid && x.Float64 == y.Float64;
        else if constexpr (std::is_same_v<T, NullBool>)
          return x.Valid == y.Valid && x.Bool == y.Bool;
        else if constexpr (std::is_same_v<T, NullTime>) {
          // The zone is compared on its own, so the same instant in another zone counts as
          // different.
          return x.Valid == y.Valid && x.Time == y.Time && x.Time.zone == y.Time.zone;
        } else
          return x == y;
      },
      a);
}

TEST(Scan, ConvertAssignTable) {
  // An offset other than UTC is needed here, or a conversion that resets the zone to UTC would
  // pass unnoticed.
  absl::TimeZone plus2 = absl::FixedTimeZone(2 * 3600);
  Time t(absl::FromUnixSeconds(1700000000), plus2);
  const ScanCase cases[] = {
      {"int8 widens into NullInt16", int8_t{-128}, NullInt16{}, NullInt16{-128, true}, ""},
      {"int16 into NullInt16", int16_t{32767}, NullInt16{}, NullInt16{32767, true}, ""},
      {"uint8 into NullInt16", uint8_t{255}, NullInt16{}, NullInt16{255, true}, ""},
      {"int32 into NullInt32", int32_t{-5}, NullInt32{}, NullInt32{-5, true}, ""},
      {"int64 into NullInt64", int64_t{1} << 60, NullInt64{}, NullInt64{int64_t{1} << 60, true},
       ""},
      {"NULL leaves the wrapper invalid", Value(), NullInt64{9, true}, NullInt64{}, ""},
      {"float32 through its shortest text", 0.1f, NullFloat64{}, NullFloat64{0.1, true}, ""},
      {"float64 unchanged", 0.1, NullFloat64{}, NullFloat64{0.1, true}, ""},
      {"bool", true, NullBool{}, NullBool{true, true}, ""},
      {"time keeps its zone", t, NullTime{}, NullTime{t, true}, ""},
      {"text unchanged", std::string("héllo"), NullString{}, NullString{"héllo", true}, ""},
      {"bytes as text", Bytes{"ab"}, NullString{}, NullString{"ab", true}, ""},
      {"number as text", int64_t{42}, NullString{}, NullString{"42", true}, ""},
      {"byte", uint8_t{65}, NullByte{}, NullByte{65, true}, ""},
      {"int64 too large for NullInt16", int64_t{40000}, NullInt16{}, NullInt16{},
       "converting driver value type int64 (\"40000\") to a NullInt16: value out of range"},
      {"text into NullInt64", std::string("abc"), NullInt64{}, NullInt64{},
       "converting driver value type string (\"abc\") to a NullInt64: invalid syntax"},
      {"float into integer wrapper", 1.5, NullInt32{}, NullInt32{},
       "unsupported Scan, storing driver value type float64 into type NullInt32"},
      {"text into NullTime", std::string("2024"), NullTime{}, NullTime{},
       "unsupported Scan, storing driver value type string into type NullTime"},
      {"NULL into a plain kind", Value(), int64_t{0}, int64_t{0},
       "converting NULL to int64 is unsupported"},
      {"decimal text into float64", std::string("2.5"), double{0}, double{2.5}, ""},
      {"any takes the value", int16_t{3}, Value(), Value(int16_t{3}), ""},
  };
  for (const ScanCase& c : cases) {
    // The table is const, so each case converts into a copy.
    ScanValue dst = c.dst;
    Error err = ConvertAssign(c.src, &dst);
    // When an error is expected only its text is compared; the content of dst after a failure is
    // left open.
    if (*c.error) {
      EXPECT_EQ(err.Text(), c.error) << c.name;
      continue;
    }
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_TRUE(SameScan(dst, c.want)) << c.name;
  }
}

TEST(Scan, Float32NearestTenthBecomesExactlyTenth) {
  // Widening 0.1f directly gives about 0.10000000149. Going through the shortest text, "0.1",
  // gives the double nearest to a tenth. 16777216 is 2 to the power 24, which a float holds
  // exactly, so both ways agree on it.
  EXPECT_EQ(Float32ToFloat64(0.1f), 0.1);
  EXPECT_NE(static_cast<double>(0.1f), 0.1);
  EXPECT_EQ(Float32ToFloat64(16777216.0f), 16777216.0);
}

TEST(Scan, MakeScanValueMatchesEveryScanType) {
  // The loop starts at 1 and ends at kEnum, so a scan type added after kEnum is covered only once
  // this bound moves.
  for (int i = 1; i <= static_cast<int>(ScanType::kEnum); ++i) {
    auto t = static_cast<ScanType>(i);
    EXPECT_EQ(ScanTypeOf(MakeScanValue(t)), t) << ScanTypeName(t);
  }
}

}  // namespace
}  // namespace tv::sql
