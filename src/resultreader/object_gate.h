// Whether the results of one data source are read from their objects in S3, in the automatic
// mode: S3 is tried unless the finished execution says the object cannot stand in for the pages
// (Unreadable), and a refusal that will repeat (WillRepeat) sends the data source's reads to the
// pages for kRefusalMemory without trying S3 again; any other failure falls back for its query
// only. Until S3 has answered once, a request gets kFirstAnswerBudget to connect and receive the
// head of its answer (FirstAnswerBudget), so that an S3 endpoint that cannot be reached costs one
// query a few seconds and no later query anything.
//
// One gate per data source (ForDataSource); safe for concurrent use. The hooks (the clock, and
// the reports of a refusal remembered and of S3 tried again) are called without the gate's lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "aws/athena/types.h"
#include "core/error.h"

namespace tv::resultreader {

class ObjectGate {
 public:
  static constexpr absl::Duration kRefusalMemory = absl::Minutes(10);
  static constexpr absl::Duration kFirstAnswerBudget = absl::Seconds(3);

  struct Hooks {
    std::function<absl::Time()> now;  // unset: absl::Now
    // A refusal is remembered until `until`; reason: the failure's text.
    std::function<void(const std::string& reason, absl::Time until)> remembered;
    // The first read after a remembered refusal ended tries S3 again.
    std::function<void()> retrying;
  };

  explicit ObjectGate(Hooks hooks = {});

  // The gate of the data source with this key (its identity and the time its settings were
  // saved: new settings start with a gate of their own); hooks are used when the gate is made.
  static std::shared_ptr<ObjectGate> ForDataSource(const std::string& key, Hooks hooks);

  // False while a remembered refusal lasts; the first call after it ended reports the retry.
  bool MayTry();
  // The first-answer budget of the next read: kFirstAnswerBudget until S3 has answered once,
  // then none (zero).
  absl::Duration FirstAnswerBudget();
  // S3 answered (with the object or with an error of its own).
  void Answered();
  // A read failed before any of its rows was used: when the failure will repeat, it is
  // remembered and the time until which is returned.
  std::optional<absl::Time> Failed(const Error& reason);

  // Why the execution's object cannot stand in for its pages (no output location, a workgroup
  // with managed query results, client-side encryption, a statement other than DML), or empty.
  static std::string Unreadable(const aws::athena::QueryExecution& execution);
  // A refusal that another request would meet as well: access denied, a KMS key that cannot be
  // used, a connection that cannot be made or whose answer does not come, a redirect that leads
  // nowhere. A server error, a connection dropped mid-answer or a missing key are not.
  static bool WillRepeat(const Error& err);
  // Whether S3 itself answered the request that failed with err.
  static bool IsAnswer(const Error& err);

 private:
  absl::Time Now() const { return hooks_.now ? hooks_.now() : absl::Now(); }

  Hooks hooks_;
  std::mutex mu_;
  bool answered_ = false;
  std::optional<absl::Time> refused_until_;
};

// The text that ends the fallback warning of a refusal that is remembered:
// "; S3 is not tried again for this data source until HH:MM UTC".
std::string RememberedNotice(absl::Time until);

}  // namespace tv::resultreader
