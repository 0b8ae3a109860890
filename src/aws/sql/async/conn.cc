#include "aws/sql/async/conn.h"

#include <variant>

namespace tv::aws::sql::async {

const Error& ErrOnlyQueryID() {
  static const Error* e = new Error(Error::New("only queryID parameters are supported"));
  return *e;
}

Conn::Conn(std::shared_ptr<api::AsyncDB> db, api::Waiter* waiter)
    : db_(std::move(db)), waiter_(waiter != nullptr ? waiter : &api::DefaultWaiter()) {}

Error Conn::CheckNamedValue(::tv::sql::NamedArg* arg) {
  if (arg != nullptr && arg->name == "queryID") return Error();
  return ErrOnlyQueryID();
}

Result<std::unique_ptr<::tv::sql::DriverRows>> Conn::QueryContext(
    const Context& ctx, const std::string& query, const std::vector<::tv::sql::NamedArg>& args) {
  // The last "queryID" wins. The system only passes text (or bytes); an ID of another kind is
  // refused rather than taken as "no ID", which would run the SQL text instead.
  std::string query_id;
  for (const ::tv::sql::NamedArg& a : args) {
    if (a.name != "queryID") continue;
    if (const std::string* s = std::get_if<std::string>(&a.value)) {
      query_id = *s;
    } else if (const ::tv::sql::Bytes* b = std::get_if<::tv::sql::Bytes>(&a.value)) {
      query_id = b->data;
    } else {
      return Errorf("queryID parameter must be text, not %s", ::tv::sql::ValueTypeName(a.value));
    }
  }
  if (!query_id.empty()) return db_->GetRows(ctx, query_id);

  Result<std::string> id = db_->StartQuery(ctx, query, args);
  if (!id.ok()) return id.error();
  if (Error err = api::WaitOnQueryID(ctx, *id, *db_, *waiter_)) {
    // An ended context was handled by the wait (the query stopped or left running); a failure
    // leaves the query to the service.
    if (!ctx.Done()) db_->LeaveQuery(*id);
    return err;
  }
  return db_->GetRows(ctx, *id);
}

Error Conn::Ping() { return db_->Ping(Context::Background()); }

Error Conn::Ping(const Context& ctx) { return db_->Ping(ctx); }

Result<std::unique_ptr<api::DriverTx>> Conn::Begin() { return db_->Begin(); }

Result<std::unique_ptr<api::DriverStmt>> Conn::Prepare(const std::string& query) {
  return db_->Prepare(query);
}

Error Conn::Close() { return Error(); }

}  // namespace tv::aws::sql::async
