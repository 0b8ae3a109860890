/*
 * Fetches an object as numbered ranges and returns them strictly in order. The first Next call
 * makes its request itself, fixes size_ and etag_, and only then starts the workers, which can
 * therefore read both without the lock. Each worker claims an index under mu_, fetches unlocked
 * and parks the result in ready_, where Next waits for the index equal to handed_. Raising handed_
 * lets the workers claim further pieces.
 */
#include "resultreader/object.h"

#include <algorithm>

#include "absl/strings/str_format.h"
#include "core/bigbuf.h"
#include "core/text.h"
#include "sdk/backend/httpclient/transport.h"
#include "sdk/errorsource/errorsource.h"

namespace tv::resultreader {

// Delegates so that the one pair from WithCancel can be split into ctx_ and cancel_.
ObjectPieces::ObjectPieces(const Context& ctx, std::shared_ptr<aws::s3::Client> s3,
                           aws::s3::ObjectURI uri, ObjectReadOptions options)
    : ObjectPieces(ctx.WithCancel(), std::move(s3), std::move(uri), options) {}

ObjectPieces::ObjectPieces(std::pair<Context, Context::CancelFunc> scope,
                           std::shared_ptr<aws::s3::Client> s3, aws::s3::ObjectURI uri,
                           ObjectReadOptions options)
    : ctx_(std::move(scope.first)),
      cancel_(std::move(scope.second)),
      s3_(std::move(s3)),
      uri_(std::move(uri)),
      options_(options) {
  // PieceCount divides by piece_size, and with no workers Next would wait for a second piece that
  // nobody fetches.
  options_.piece_size = std::max<int64_t>(options_.piece_size, 1);
  options_.parallel = std::max(options_.parallel, 1);
}

ObjectPieces::~ObjectPieces() { Close(); }

void ObjectPieces::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so that a worker about to sleep in its wait cannot miss the change.
    stop_ = true;
  }
  cv_.notify_all();
  if (cancel_) cancel_();
  // Once the workers are joined, nothing else touches ready_, so the loop below needs no lock.
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  // Pieces read ahead and never handed out (the reader stopped early) leave with their pages.
  for (auto& [index, bytes] : ready_) {
    if (bytes.ok()) bigbuf::Discard(bytes->data(), bytes->capacity());
  }
  ready_.clear();
}

Result<aws::s3::GetObjectOutput> ObjectPieces::Get(const Context& ctx, int64_t first,
                                                   int64_t last) {
  aws::s3::GetObjectInput in;
  in.Bucket = uri_.Bucket;
  in.Key = uri_.Key;
  in.Range = aws::s3::RangeHeader(first, last);
  in.IfMatch = etag_;
  return s3_->GetObject(ctx, in);
}

Error ObjectPieces::Check(const aws::s3::GetObjectOutput& out, int64_t first, int64_t last) const {
  // Every answer is exactly the range asked for (the object's end cuts the last one), of the
  // object the first answer described: a short answer would lose rows, another object's bytes
  // would mix two results.
  const int64_t size = size_ >= 0 ? size_ : out.ObjectSize;
  // A 3-byte object asked for bytes 0-3 must answer with 3 bytes (want_last 2); an empty one gives
  // want_last -1 and so 0 bytes.
  const int64_t want_last = std::min(last, size - 1);
  const int64_t got = static_cast<int64_t>(out.Body.size());
  if (out.RangeStart != first || out.ObjectSize != size || got != want_last - first + 1) {
    return backend::DownstreamError(
        Errorf("s3://%s/%s: asked for bytes %d-%d of %d, the answer holds %d bytes from %d of %d",
               uri_.Bucket, uri_.Key, first, want_last, size, got, out.RangeStart, out.ObjectSize));
  }
  if (size_ >= 0 && out.ETag != etag_) {
    return backend::DownstreamError(Errorf(
        "s3://%s/%s: the object changed while it was read (entity tag %s, first %s)", uri_.Bucket,
        uri_.Key, CutText(out.ETag.value_or("none"), 200), CutText(etag_.value_or("none"), 200)));
  }
  return Error();
}

void ObjectPieces::Work() {
  while (true) {
    int64_t index = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // With parallel 2 and one piece handed out, pieces 1 and 2 may be claimed; piece 3 waits
      // until handed_ is 2.
      cv_.wait(lock, [&] {
        return stop_ || next_fetch_ >= PieceCount() || next_fetch_ < handed_ + options_.parallel;
      });
      if (stop_ || next_fetch_ >= PieceCount()) return;
      index = next_fetch_++;
    }
    const int64_t first = index * options_.piece_size;
    // For 10 bytes in pieces of 4, index 2 covers bytes 8-9.
    const int64_t last = std::min(size_, first + options_.piece_size) - 1;
    Result<std::string> bytes = [&]() -> Result<std::string> {
      auto out = Get(ctx_, first, last);
      if (!out.ok()) return out.error();
      if (Error err = Check(*out, first, last)) return err;
      return std::move(out->Body);
    }();
    {
      std::lock_guard<std::mutex> lock(mu_);
      const bool failed = !bytes.ok();
      // A failure is stored under its index too, so Next reports it in its turn. Indexes are
      // claimed in ascending order and a claimed fetch always stores a result, so stopping here
      // leaves no gap before the failed piece.
      ready_.emplace(index, std::move(bytes));
      // After a failure no further piece is of use.
      if (failed) stop_ = true;
    }
    cv_.notify_all();
  }
}

Result<ObjectPiece> ObjectPieces::Next() {
  if (error_) return error_;
  if (size_ < 0) {
    auto out = Get(options_.first_answer_budget > absl::ZeroDuration()
                       ? httpclient::WithHeadTimeout(ctx_, options_.first_answer_budget)
                       : ctx_,
                   0, options_.piece_size - 1);
    if (!out.ok()) {
      error_ = out.error();
      return error_;
    }
    if (out->ObjectSize < 0) out->ObjectSize = 0;
    if (Error err = Check(*out, 0, options_.piece_size - 1)) {
      error_ = err;
      return error_;
    }
    // Set only after Check, which takes a non-negative size_ to mean that there is an earlier
    // answer to compare with.
    size_ = out->ObjectSize;
    etag_ = out->ETag;
    handed_ = 1;
    const bool last = static_cast<int64_t>(out->Body.size()) >= size_;
    if (!last) {
      std::lock_guard<std::mutex> lock(mu_);
      // The first piece is already here, so no more workers start than pieces remain.
      const int n = static_cast<int>(std::min<int64_t>(options_.parallel, PieceCount() - 1));
      for (int i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
    }
    return ObjectPiece{std::move(out->Body), last};
  }
  if (handed_ >= PieceCount()) {
    error_ = Errorf("s3://%s/%s: read past the object's end", uri_.Bucket, uri_.Key);
    return error_;
  }
  std::optional<Result<std::string>> bytes;
  {
    // Woken by every finished request, and by the end of the context.
    std::unique_lock<std::mutex> lock(mu_);
    if (!WaitUntil(ctx_, lock, cv_, [&] { return ready_.count(handed_) > 0; })) {
      error_ = ctx_.Err();
      return error_;
    }
    auto it = ready_.find(handed_);
    bytes.emplace(std::move(it->second));
    ready_.erase(it);
    ++handed_;
  }
  // The raised handed_ may let a waiting worker claim its next piece.
  cv_.notify_all();
  if (!bytes->ok()) {
    error_ = bytes->error();
    return error_;
  }
  // handed_ already counts this piece, so equality marks the last one.
  return ObjectPiece{std::move(*bytes).value(), handed_ == PieceCount()};
}

}  // namespace tv::resultreader
