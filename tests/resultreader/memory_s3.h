// An S3 service in memory for the result reader's tests and fuzz targets: objects read with
// "bytes=A-B" ranges as S3 answers them, and switches that make it a store that is broken or not
// S3 (failing, hanging, short, changing or lying answers).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "absl/strings/numbers.h"
#include "aws/protocol/protocol.h"
#include "aws/s3/client.h"

namespace tv::resultreader::testing {

// Objects in memory, read with "bytes=A-B" ranges as S3 answers them.
class MemoryS3 : public aws::s3::Client {
 public:
  std::map<std::string, std::string> objects;  // by "bucket/key"
  int64_t fail_from = -1;                      // a range starting here (or later) fails
  int64_t block_from = -1;  // a range starting here (or later) waits for its context to end
  // Stores that are broken or not S3: a range starting here (or later) is answered with half
  // its bytes and the true total; from here on another object (entity tag "e2") is served,
  // If-Match ignored; every answer claims this total.
  int64_t short_from = -1;
  int64_t changed_from = -1;
  std::string changed;
  int64_t claimed_size = -1;
  // Every request fails with this service error code (S3's answer), when set.
  std::string error_code;

  Result<aws::s3::GetObjectOutput> GetObject(const Context& ctx,
                                             const aws::s3::GetObjectInput& in) override {
    const int now = ++in_flight_;
    int seen = max_in_flight_.load();
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    ++requests_;
    auto out = Serve(ctx, in);
    --in_flight_;
    return out;
  }

  int max_in_flight() const { return max_in_flight_; }
  int in_flight() const { return in_flight_; }
  int requests() const { return requests_; }

 private:
  Result<aws::s3::GetObjectOutput> Serve(const Context& ctx, const aws::s3::GetObjectInput& in) {
    auto it = objects.find(in.Bucket + "/" + in.Key);
    if (it == objects.end()) return Error::New("NoSuchKey");
    const std::string& obj = it->second;
    int64_t first = 0, last = 0;
    const std::string range = in.Range.value_or("");
    std::string_view r = range;
    const size_t dash = r.find('-');
    if (!r.starts_with("bytes=") || dash == std::string_view::npos ||
        !absl::SimpleAtoi(std::string(r.substr(6, dash - 6)), &first) ||
        !absl::SimpleAtoi(std::string(r.substr(dash + 1)), &last)) {
      return Error::New("the test's S3 wants a range");
    }
    if (!error_code.empty()) {
      aws::protocol::APIError api;
      api.Code = error_code;
      api.StatusCode = 403;
      return Error::New("https response error StatusCode: 403, " + error_code).WithPayload(api);
    }
    if (block_from >= 0 && first >= block_from) {
      ctx.Wait();
      return ctx.Err();
    }
    if (fail_from >= 0 && first >= fail_from) return Error::New("InternalError");
    const bool changed_now = changed_from >= 0 && first >= changed_from;
    if (!changed_now && in.IfMatch && *in.IfMatch != "\"e1\"") {
      return Error::New("PreconditionFailed");
    }
    const std::string& served = changed_now ? changed : obj;
    if (first >= static_cast<int64_t>(served.size())) return Error::New("InvalidRange");
    last = std::min<int64_t>(last, static_cast<int64_t>(served.size()) - 1);
    if (short_from >= 0 && first >= short_from) last = first + (last - first) / 2;
    aws::s3::GetObjectOutput out;
    out.Body = served.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
    out.ObjectSize = claimed_size >= 0 ? claimed_size : static_cast<int64_t>(served.size());
    out.RangeStart = first;
    out.ETag = changed_now ? "\"e2\"" : "\"e1\"";
    return out;
  }

  std::atomic<int> in_flight_{0}, max_in_flight_{0}, requests_{0};
};

}  // namespace tv::resultreader::testing
