/*
 * Carries the process's standard output and error to the host. After Redirect, descriptors 1 and 2
 * lead into pipes, and one reader thread per pipe moves the bytes into a bounded queue shared
 * under mu_. StreamStdio takes chunks from that queue and writes them to the gRPC stream. Create
 * must succeed before Redirect, and Close ends the stream while the readers run on until the
 * destructor.
 */
#include "sdk/backend/grpcplugin/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tv::grpcplugin {

namespace {
constexpr size_t kMaxQueued = 4 << 20;
}

StdioPipes::~StdioPipes() {
  Close();
  if (!readers_.empty()) {
    // Standard output and error go back to where they pointed at start, and the readers take
    // what is left in the pipes and end.
    fflush(stdout);
    fflush(stderr);
    if (saved_[0] >= 0) dup2(saved_[0], 1);
    if (saved_[1] >= 0) dup2(saved_[1], 2);
    char b = 1;
    // Neither reader consumes the byte, so the one write wakes both.
    [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
    for (auto& t : readers_) t.join();
  }
  for (int fd : {out_[0], err_[0], wake_[0], wake_[1], saved_[0], saved_[1]}) {
    if (fd >= 0) close(fd);
  }
}

Error StdioPipes::Create() {
  if (pipe2(out_, O_CLOEXEC) != 0 || pipe2(err_, O_CLOEXEC) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    return Error::New(std::strerror(errno));
  }
  // The readers drain the pipes without blocking once they are told to end.
  fcntl(out_[0], F_SETFL, O_NONBLOCK);
  fcntl(err_[0], F_SETFL, O_NONBLOCK);
  return Error();
}

void StdioPipes::Redirect() {
  // Buffered text must reach the old descriptors before they are replaced.
  fflush(stdout);
  fflush(stderr);
  saved_[0] = fcntl(1, F_DUPFD_CLOEXEC, 3);
  saved_[1] = fcntl(2, F_DUPFD_CLOEXEC, 3);
  dup2(out_[1], 1);
  dup2(err_[1], 2);
  close(out_[1]);
  close(err_[1]);
  out_[1] = err_[1] = -1;
  readers_.emplace_back(&StdioPipes::ReadLoop, this, out_[0], plugin::StdioData::STDOUT);
  readers_.emplace_back(&StdioPipes::ReadLoop, this, err_[0], plugin::StdioData::STDERR);
}

void StdioPipes::ReadLoop(int fd, plugin::StdioData::Channel channel) {
  char buf[32 * 1024];
  bool ending = false;
  while (true) {
    if (!ending) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      ending = (p[1].revents & POLLIN) != 0;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An empty pipe is the end only after the wake-up; before that the loop returns to poll.
    if (n < 0 && errno == EAGAIN) {
      if (ending) return;
      continue;
    }
    if (n <= 0) return;
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(Chunk{channel, std::string(buf, static_cast<size_t>(n))});
    queued_bytes_ += static_cast<size_t>(n);
    // Over 4 MiB the oldest chunks are dropped, so a host that does not read cannot make the queue
    // grow without end or block the plugin's output; the newest chunk is kept.
    while (queued_bytes_ > kMaxQueued && queue_.size() > 1) {
      queued_bytes_ -= queue_.front().data.size();
      queue_.pop_front();
    }
    cv_.notify_all();
  }
}

void StdioPipes::Close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool StdioPipes::Next(std::vector<Chunk>* out) {
  std::unique_lock<std::mutex> l(mu_);
  // The wait is limited to 100 ms so that StreamStdio can look for cancellation between rounds; a
  // timeout gives true with no chunks.
  cv_.wait_for(l, std::chrono::milliseconds(100), [&] { return closed_ || !queue_.empty(); });
  while (!queue_.empty()) {
    queued_bytes_ -= queue_.front().data.size();
    out->push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  // False only when closed and nothing was taken, so chunks queued before Close are still
  // delivered.
  return !(closed_ && out->empty());
}

grpc::Status StdioService::StreamStdio(grpc::ServerContext* ctx, const google::protobuf::Empty*,
                                       grpc::ServerWriter<plugin::StdioData>* writer) {
  std::vector<StdioPipes::Chunk> chunks;
  while (!ctx->IsCancelled()) {
    chunks.clear();
    if (!pipes_->Next(&chunks)) break;
    for (auto& c : chunks) {
      plugin::StdioData msg;
      msg.set_channel(c.channel);
      msg.set_data(std::move(c.data));
      if (!writer->Write(msg)) return grpc::Status::OK;
    }
  }
  return grpc::Status::OK;
}

}  // namespace tv::grpcplugin
