/*
 * Holds the shared memory of how S3 behaved for a data source, and classifies executions and
 * errors. A reader calls MayTry before opening the object, then reports the outcome through
 * Answered or Failed. Failed stores a time in refused_until_, which MayTry compares with the clock
 * and clears once it has passed. Unreadable, IsAnswer and WillRepeat are static and use no gate
 * state. The retrying and remembered hooks run after mu_ is released.
 */
#include "resultreader/object_gate.h"

#include <map>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "aws/protocol/protocol.h"
#include "sdk/backend/httpclient/transport.h"

namespace tv::resultreader {

ObjectGate::ObjectGate(Hooks hooks) : hooks_(std::move(hooks)) {}

std::shared_ptr<ObjectGate> ObjectGate::ForDataSource(const std::string& key, Hooks hooks) {
  static std::mutex mu;
  // Weak pointers let a gate, and the refusal it remembers, go away with its last holder; the map
  // itself lives as long as the process.
  static auto* gates = new std::map<std::string, std::weak_ptr<ObjectGate>>();
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = gates->find(key); it != gates->end()) {
    if (auto gate = it->second.lock()) return gate;
  }
  // Gates no data source holds any more leave the map.
  std::erase_if(*gates, [](const auto& entry) { return entry.second.expired(); });
  auto gate = std::make_shared<ObjectGate>(std::move(hooks));
  (*gates)[key] = gate;
  return gate;
}

bool ObjectGate::MayTry() {
  bool retrying = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (refused_until_) {
      // A refusal at 12:00 lasts until 12:10: a call at 12:09:59 gets false, one at 12:10:00 goes
      // ahead.
      if (Now() < *refused_until_) return false;
      // Cleared under the lock, so among concurrent callers just one reports the retry; the others
      // find no time set and go ahead.
      refused_until_.reset();
      retrying = true;
    }
  }
  if (retrying && hooks_.retrying) hooks_.retrying();
  return true;
}

absl::Duration ObjectGate::FirstAnswerBudget() {
  std::lock_guard<std::mutex> lock(mu_);
  return answered_ ? absl::ZeroDuration() : kFirstAnswerBudget;
}

void ObjectGate::Answered() {
  std::lock_guard<std::mutex> lock(mu_);
  answered_ = true;
}

std::optional<absl::Time> ObjectGate::Failed(const Error& reason) {
  if (!WillRepeat(reason)) return std::nullopt;
  absl::Time until;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A later failure overwrites the time, so the ten minutes count from the latest one.
    until = Now() + kRefusalMemory;
    refused_until_ = until;
  }
  if (hooks_.remembered) hooks_.remembered(reason.Text(), until);
  return until;
}

std::string ObjectGate::Unreadable(const aws::athena::QueryExecution& execution) {
  if (execution.StatementType && *execution.StatementType != aws::athena::kStatementTypeDML) {
    return absl::StrCat("the result of a ", *execution.StatementType,
                        " statement is not written as a CSV object");
  }
  const auto& rc = execution.ResultConfiguration;
  if (!rc || !rc->OutputLocation || rc->OutputLocation->empty()) {
    return "the query names no output location (its workgroup may keep managed query results)";
  }
  if (rc->EncryptionOption && *rc->EncryptionOption == "CSE_KMS") {
    return "the result is encrypted on the client side (CSE_KMS)";
  }
  return "";
}

bool ObjectGate::IsAnswer(const Error& err) { return aws::protocol::AsAPIError(err) != nullptr; }

bool ObjectGate::WillRepeat(const Error& err) {
  if (const aws::protocol::APIError* api = aws::protocol::AsAPIError(err)) {
    // Once S3 has answered, its code and status alone decide: a 503 with the code SlowDown matches
    // nothing here and gives false.
    const std::string& code = api->Code;
    return code == "AccessDenied" || code == "AllAccessDisabled" || code.starts_with("KMS.") ||
           absl::StrContains(code, "KMS") || code == "PermanentRedirect" ||
           code == "TemporaryRedirect" || api->StatusCode == 301 || api->StatusCode == 307;
  }
  // No answer: a connection that could not be made, or an answer whose head did not come.
  if (const auto* op = As<httpclient::NetOpErrorPayload>(err)) return op->op == "dial";
  // Reached only without a NetOpErrorPayload; a network failure other than a dial has already
  // returned false.
  if (As<httpclient::DNSErrorPayload>(err) != nullptr) return true;
  return As<TimeoutPayload>(err) != nullptr;
}

std::string RememberedNotice(absl::Time until) {
  // Seconds are dropped: 14:05:30 UTC reads "14:05 UTC".
  return absl::StrCat("; S3 is not tried again for this data source until ",
                      absl::FormatTime("%H:%M UTC", until, absl::UTCTimeZone()));
}

}  // namespace tv::resultreader
