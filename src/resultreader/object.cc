#include "resultreader/object.h"

#include <algorithm>

#include "absl/strings/str_format.h"
#include "core/bigbuf.h"
#include "sdk/errorsource/errorsource.h"

namespace tv::resultreader {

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
  options_.piece_size = std::max<int64_t>(options_.piece_size, 1);
  options_.parallel = std::max(options_.parallel, 1);
}

ObjectPieces::~ObjectPieces() { Close(); }

void ObjectPieces::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (cancel_) cancel_();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  // Pieces read ahead and never handed out (the reader stopped early) leave with their pages.
  for (auto& [index, bytes] : ready_) {
    if (bytes.ok()) bigbuf::Discard(bytes->data(), bytes->capacity());
  }
  ready_.clear();
}

Result<aws::s3::GetObjectOutput> ObjectPieces::Get(int64_t first, int64_t last) {
  aws::s3::GetObjectInput in;
  in.Bucket = uri_.Bucket;
  in.Key = uri_.Key;
  in.Range = aws::s3::RangeHeader(first, last);
  in.IfMatch = etag_;
  return s3_->GetObject(ctx_, in);
}

void ObjectPieces::Work() {
  while (true) {
    int64_t index = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] {
        return stop_ || next_fetch_ >= PieceCount() || next_fetch_ < handed_ + options_.parallel;
      });
      if (stop_ || next_fetch_ >= PieceCount()) return;
      index = next_fetch_++;
    }
    const int64_t first = index * options_.piece_size;
    const int64_t last = std::min(size_, first + options_.piece_size) - 1;
    Result<std::string> bytes = [&]() -> Result<std::string> {
      auto out = Get(first, last);
      if (!out.ok()) return out.error();
      if (out->RangeStart != first || out->ObjectSize != size_ ||
          static_cast<int64_t>(out->Body.size()) != last - first + 1) {
        return backend::DownstreamError(Errorf(
            "s3://%s/%s: asked for bytes %d-%d of %d, the answer holds %d bytes from %d of %d",
            uri_.Bucket, uri_.Key, first, last, size_, out->Body.size(), out->RangeStart,
            out->ObjectSize));
      }
      return std::move(out->Body);
    }();
    {
      std::lock_guard<std::mutex> lock(mu_);
      const bool failed = !bytes.ok();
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
    auto out = Get(0, options_.piece_size - 1);
    if (!out.ok()) {
      error_ = out.error();
      return error_;
    }
    if (out->RangeStart != 0) {
      error_ = backend::DownstreamError(Errorf("s3://%s/%s: the first range starts at byte %d",
                                               uri_.Bucket, uri_.Key, out->RangeStart));
      return error_;
    }
    size_ = out->ObjectSize;
    etag_ = out->ETag;
    handed_ = 1;
    const bool last = static_cast<int64_t>(out->Body.size()) >= size_;
    if (!last) {
      std::lock_guard<std::mutex> lock(mu_);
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
  cv_.notify_all();
  if (!bytes->ok()) {
    error_ = bytes->error();
    return error_;
  }
  return ObjectPiece{std::move(*bytes).value(), handed_ == PieceCount()};
}

}  // namespace tv::resultreader
