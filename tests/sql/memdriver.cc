/*
 * Replays scripted results through the SQL driver interfaces and records the queries and arguments
 * it receives. A connection forwards each query to the driver's Run, which logs it, picks a script
 * under the mutex and gives a private copy to a row cursor. Replacing a script therefore affects
 * later queries, not cursors already open. Connections point back to the driver without owning it,
 * so the driver must outlive them.
 */
#include "memdriver.h"

namespace tv::sql::testing {
namespace {

class MemRows : public DriverRows {
 public:
  explicit MemRows(MemScript s) : s_(std::move(s)) {}
  std::vector<std::string> Columns() override {
    std::vector<std::string> out;
    for (const auto& c : Set().columns) out.push_back(c.name);
    return out;
  }
  Error Next(std::vector<Value>& dest) override {
    const MemResultSet& rs = Set();
    // Tested before the end of rows: with row_error_after = 2, two rows are delivered and the
    // third call fails. row_ doesn't advance, so further calls repeat the error. If the set has
    // fewer rows than that, the normal end comes first.
    if (set_ == 0 && s_.row_error && row_ == s_.row_error_after) return s_.row_error;
    size_t n = rs.generator ? rs.generated_rows : rs.rows.size();
    if (row_ >= n) return EndOfRows();
    if (rs.generator) {
      rs.generator(row_, dest);
    } else {
      const auto& r = rs.rows[row_];
      // Copies only as many values as both sides have; extra slots in dest keep their old
      // contents.
      for (size_t i = 0; i < dest.size() && i < r.size(); ++i) dest[i] = r[i];
    }
    ++row_;
    return Error();
  }
  Error Close() override { return Error(); }
  // Adding to set_ rather than subtracting from size() avoids unsigned wraparound when there are
  // no sets.
  bool HasNextResultSet() override { return set_ + 1 < s_.sets.size(); }
  Error NextResultSet() override {
    if (!HasNextResultSet()) return EndOfRows();
    ++set_;
    row_ = 0;
    return Error();
  }
  std::string ColumnTypeDatabaseTypeName(size_t i) override { return Set().columns[i].db_type; }
  std::pair<bool, bool> ColumnTypeNullable(size_t i) override {
    return {Set().columns[i].nullable, Set().columns[i].nullable_known};
  }
  ScanType ColumnTypeScanType(size_t i) override { return Set().columns[i].scan; }

 private:
  // A script without sets acts as one empty set: no columns, and Next reports the end at once.
  const MemResultSet& Set() const {
    static const MemResultSet kEmpty;
    return set_ < s_.sets.size() ? s_.sets[set_] : kEmpty;
  }
  MemScript s_;
  size_t set_ = 0;
  size_t row_ = 0;
};

class MemConn : public Conn {
 public:
  explicit MemConn(MemDriver* d) : d_(d) {}
  Result<std::unique_ptr<DriverRows>> QueryContext(const Context& ctx, const std::string& query,
                                                   const std::vector<NamedArg>& args) override {
    return d_->Run(query, args);
  }
  Error Ping(const Context&) override { return d_->ping_error; }
  Error Close() override {
    d_->closed_++;
    return Error();
  }

 private:
  MemDriver* d_;
};

}  // namespace

void MemDriver::SetScript(const std::string& query, MemScript script) {
  std::lock_guard<std::mutex> l(mu_);
  scripts_[query] = std::move(script);
}

Result<std::shared_ptr<Conn>> MemDriver::Open(const std::string&) {
  // A refused open is not counted in opened_.
  if (open_error) return open_error;
  opened_++;
  return std::shared_ptr<Conn>(std::make_shared<MemConn>(this));
}

std::vector<std::string> MemDriver::queries() const {
  std::lock_guard<std::mutex> l(mu_);
  return queries_;
}
std::vector<std::vector<NamedArg>> MemDriver::args() const {
  std::lock_guard<std::mutex> l(mu_);
  return args_;
}

Result<std::unique_ptr<DriverRows>> MemDriver::Run(const std::string& query,
                                                   const std::vector<NamedArg>& args) {
  MemScript s;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Logged before the script is consulted, so queries that fail are recorded too. Both lists
    // grow under one lock, keeping their indexes aligned.
    queries_.push_back(query);
    args_.push_back(args);
    auto it = scripts_.find(query);
    if (it == scripts_.end()) it = scripts_.find("");
    // With no match and no catch-all script, s stays default and the query succeeds with no rows.
    if (it != scripts_.end()) s = it->second;
  }
  if (s.query_error) return s.query_error;
  return std::unique_ptr<DriverRows>(std::make_unique<MemRows>(std::move(s)));
}

std::shared_ptr<MemDriver> RegisterMemDriver(const std::string& name) {
  auto d = std::make_shared<MemDriver>();
  // A failed registration yields null, so callers must check the result.
  if (Register(name, d)) return nullptr;
  return d;
}

}  // namespace tv::sql::testing
