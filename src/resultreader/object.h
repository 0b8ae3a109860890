// The bytes of one S3 object, read with ranged GETs and handed out in order, piece by piece.
//
// The first piece is read when asked for, on the caller's thread; it tells the object's size and
// entity tag. The later pieces are read ahead by worker threads, at most `parallel` requests at
// once and never more than `parallel` pieces beyond the one last handed out, so that about
// piece_size x (parallel + 1) bytes are held however large the object is. Each request names the
// first piece's entity tag (If-Match), and every answer must be exactly the range asked for (the
// object's end cuts the last) with the first answer's size and entity tag: a short answer, or an
// object replaced while it is read by a store that ignores If-Match, fails instead of losing rows
// or mixing two results. Close (or the destructor) cancels the requests in flight and waits for the
// workers; a request failed by the service or the network is retried by the client's policy.
//
// Not safe for concurrent use (one reader at a time); the workers are internal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "aws/s3/client.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::resultreader {

struct ObjectReadOptions {
  int64_t piece_size = int64_t{4} << 20;
  int parallel = 2;
  // When positive, the first request gets this long to connect and receive the head of its
  // answer, and is tried once when none comes.
  absl::Duration first_answer_budget = absl::ZeroDuration();
};

// One piece of an object: its bytes, and whether it is the object's last.
struct ObjectPiece {
  std::string bytes;
  bool last = false;
};

class ObjectPieces {
 public:
  ObjectPieces(const Context& ctx, std::shared_ptr<aws::s3::Client> s3, aws::s3::ObjectURI uri,
               ObjectReadOptions options = {});
  ~ObjectPieces();
  ObjectPieces(const ObjectPieces&) = delete;
  ObjectPieces& operator=(const ObjectPieces&) = delete;

  // The next piece. An error (the request's, or the context's once it ends) repeats on later
  // calls; asking after the last piece is an error too.
  Result<ObjectPiece> Next();
  // Cancels the requests in flight and waits for the workers. Safe to call more than once.
  void Close();

  // The object's size, known once the first piece has arrived (else -1).
  int64_t size() const { return size_; }

 private:
  ObjectPieces(std::pair<Context, Context::CancelFunc> scope, std::shared_ptr<aws::s3::Client> s3,
               aws::s3::ObjectURI uri, ObjectReadOptions options);
  Result<aws::s3::GetObjectOutput> Get(const Context& ctx, int64_t first, int64_t last);
  // Whether an answer to the range first-last is that range (cut by the object's end) of the
  // object the first answer described (its size and entity tag); before the first answer, of
  // the object it describes itself.
  Error Check(const aws::s3::GetObjectOutput& out, int64_t first, int64_t last) const;
  void Work();
  int64_t PieceCount() const { return (size_ + options_.piece_size - 1) / options_.piece_size; }

  Context ctx_;
  Context::CancelFunc cancel_;
  std::shared_ptr<aws::s3::Client> s3_;
  aws::s3::ObjectURI uri_;
  ObjectReadOptions options_;
  int64_t size_ = -1;
  std::optional<std::string> etag_;
  int64_t handed_ = 0;  // pieces handed out
  Error error_;         // sticky, on the reader's side

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t next_fetch_ = 1;                        // the next piece a worker takes
  std::map<int64_t, Result<std::string>> ready_;  // fetched, not yet handed out
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tv::resultreader
