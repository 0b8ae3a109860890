// Redirection of the process's standard output and error into pipes whose data the host streams
// through the framework's stdio service.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "plugin.grpc.pb.h"

namespace tv::grpcplugin {

// Owns two pipes and their reader threads. Data read is queued (bounded: the oldest data is
// dropped beyond 4 MiB) until a StreamStdio call takes it. Destruction points standard output
// and error back where they pointed before Redirect and joins the readers.
class StdioPipes {
 public:
  StdioPipes() = default;
  ~StdioPipes();
  StdioPipes(const StdioPipes&) = delete;
  StdioPipes& operator=(const StdioPipes&) = delete;

  // Creates the pipes ("Error preparing plugin" territory when this fails).
  Error Create();
  // Points fds 1 and 2 at the pipes and starts reading them.
  void Redirect();
  // Wakes every waiting stream so that it ends.
  void Close();

  struct Chunk {
    plugin::StdioData::Channel channel;
    std::string data;
  };
  // Waits up to 100 ms for data; returns false once closed and drained.
  bool Next(std::vector<Chunk>* out);

 private:
  void ReadLoop(int fd, plugin::StdioData::Channel channel);

  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
  int wake_[2] = {-1, -1};   // written once: the readers drain their pipe and end
  int saved_[2] = {-1, -1};  // standard output and error before Redirect
  std::vector<std::thread> readers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> queue_;
  size_t queued_bytes_ = 0;
  bool closed_ = false;
};

class StdioService final : public plugin::GRPCStdio::Service {
 public:
  explicit StdioService(StdioPipes* pipes) : pipes_(pipes) {}
  grpc::Status StreamStdio(grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                           grpc::ServerWriter<plugin::StdioData>* writer) override;

 private:
  StdioPipes* pipes_;
};

}  // namespace tv::grpcplugin
