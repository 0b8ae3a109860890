// Shared fixtures of the instance-management tests.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/backend/backend.h"
#include "sdk/backend/instancemgmt/instance.h"
#include "sdk/log/log.h"

namespace tv::instancemgmt::testing {

// An instance that counts its disposals and answers queries with its serial number.
class TestInstance final : public Instance,
                           public InstanceDisposer,
                           public backend::QueryDataHandler {
 public:
  explicit TestInstance(int serial) : serial(serial) {}
  void Dispose() override { disposed++; }
  Error QueryData(const Context&, const backend::QueryDataRequest&,
                  std::shared_ptr<backend::QueryDataResponse>* resp) override {
    *resp = std::make_shared<backend::QueryDataResponse>();
    (*resp)->Responses["A"] = backend::DataResponse{};
    (*resp)->Responses["A"].Status = 200 + serial;
    return Error();
  }
  const int serial;
  std::atomic<int> disposed{0};
};

// An instance without Dispose.
class PlainInstance final : public Instance {};

inline backend::PluginContext PC(int64_t id, int64_t updated_unix,
                                 std::map<std::string, std::string> cfg = {}) {
  backend::PluginContext pc;
  pc.DataSourceInstanceSettings = backend::DataSourceInstanceSettings{};
  pc.DataSourceInstanceSettings->ID = id;
  pc.DataSourceInstanceSettings->Name = "ds" + std::to_string(id);
  pc.DataSourceInstanceSettings->Updated = absl::FromUnixSeconds(updated_unix);
  pc.TavolinConfig = config::TavolinCfg(std::move(cfg));
  return pc;
}

// Captures the default logger's records while alive.
class LogCapture {
 public:
  LogCapture() {
    prev_ = log::SetDefaultLogger(log::NewJsonLogger(log::Level::kTrace, [this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(l);
    }));
  }
  ~LogCapture() { log::SetDefaultLogger(prev_); }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Records whose text contains needle.
  std::vector<std::string> Matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::shared_ptr<log::Logger> prev_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls cond every 10 ms for up to timeout.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace tv::instancemgmt::testing
