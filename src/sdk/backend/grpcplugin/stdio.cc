#include "sdk/backend/grpcplugin/stdio.h"

#include <fcntl.h>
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
  for (auto& t : readers_) {
    if (t.joinable()) t.detach();  // readers block on pipes that the process still owns
  }
}

Error StdioPipes::Create() {
  if (pipe2(out_, O_CLOEXEC) != 0 || pipe2(err_, O_CLOEXEC) != 0) {
    return Error::New(std::strerror(errno));
  }
  return Error();
}

void StdioPipes::Redirect() {
  fflush(stdout);
  fflush(stderr);
  dup2(out_[1], 1);
  dup2(err_[1], 2);
  close(out_[1]);
  close(err_[1]);
  readers_.emplace_back(&StdioPipes::ReadLoop, this, out_[0], plugin::StdioData::STDOUT);
  readers_.emplace_back(&StdioPipes::ReadLoop, this, err_[0], plugin::StdioData::STDERR);
}

void StdioPipes::ReadLoop(int fd, plugin::StdioData::Channel channel) {
  char buf[32 * 1024];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(Chunk{channel, std::string(buf, static_cast<size_t>(n))});
    queued_bytes_ += static_cast<size_t>(n);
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
  cv_.wait_for(l, std::chrono::milliseconds(100), [&] { return closed_ || !queue_.empty(); });
  while (!queue_.empty()) {
    queued_bytes_ -= queue_.front().data.size();
    out->push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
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
