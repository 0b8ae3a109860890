/*
 * Samples spans by a strategy that a background thread fetches as JSON over HTTP. The thread calls
 * Poll, which downloads the document and passes it to Apply; Apply builds a complete new Strategy
 * and swaps it in under mu_. ShouldSample copies the shared pointer under the same lock and
 * decides outside it, so a swap never disturbs a decision in progress. Stop raises one flag for
 * the thread's wait and another for a transfer in flight, then joins the thread.
 */
#include "sdk/backend/tracing/remote_sampler.h"

#include "core/json_read.h"
#include "core/text.h"
#include "sdk/backend/httpclient/curl_lib.h"
#include "sdk/log/log.h"

namespace tv::tracing {

namespace {

// libcurl may deliver the body in several pieces, and a return value other than the size received
// would abort the transfer.
size_t Append(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

std::string QueryEscape(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 127 valid for isalnum and as table indexes. A space (0x20)
  // becomes "%20".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// libcurl calls this repeatedly during a transfer; a nonzero result makes easy_perform end with an
// error.
int AbortWhenStopped(void* stopped, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(stopped)->load() ? 1 : 0;
}

// A GET that gives up when *stopped becomes true.
Result<std::string> HttpGet(const std::string& url, std::atomic<bool>* stopped) {
  CURL* h = curl::easy_init();
  if (!h) {
    return Error::New(curl::Loaded() ? "remote sampler: cannot create HTTP handle"
                                     : "remote sampler: " + curl::LoadError());
  }
  std::string body;
  curl::easy_setopt(h, CURLOPT_URL, url.c_str());
  curl::easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  curl::easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl::easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  // Keeps libcurl from using signals for timeouts, which does not suit a process with several
  // threads.
  curl::easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The progress callback is called only while this option is 0.
  curl::easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl::easy_setopt(h, CURLOPT_XFERINFOFUNCTION, AbortWhenStopped);
  curl::easy_setopt(h, CURLOPT_XFERINFODATA, stopped);
  curl::easy_setopt(h, CURLOPT_MAXFILESIZE, 1L << 20);
  CURLcode rc = curl::easy_perform(h);
  long status = 0;
  curl::easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl::easy_cleanup(h);
  // Checked before the status, which means little when the transfer itself failed.
  if (rc != CURLE_OK) return Errorf("remote sampler: GET %s: %s", url, curl::easy_strerror(rc));
  if (status != 200) return Errorf("remote sampler: GET %s: status %d", url, status);
  return body;
}

// The parser types 1 and 0.5 differently, so a whole-number rate needs the integer cases.
std::optional<double> Number(simdjson::dom::element e) {
  if (e.is_double()) return e.get_double().value();
  if (e.is_int64()) return static_cast<double>(e.get_int64().value());
  if (e.is_uint64()) return static_cast<double>(e.get_uint64().value());
  return std::nullopt;
}

std::optional<double> Path(simdjson::dom::object o, const char* outer, const char* inner) {
  auto a = json::Field(o, outer);
  if (!a || !a->is_object()) return std::nullopt;
  auto b = json::Field(a->get_object().value(), inner);
  if (!b) return std::nullopt;
  return Number(*b);
}

}  // namespace

// The first strategy is in place before the thread starts, so ShouldSample always finds one. With
// an empty URL no thread is started.
RemoteSampler::RemoteSampler(std::string url, std::string service_name, double initial_fraction,
                             std::chrono::milliseconds interval)
    : url_(std::move(url)), service_(std::move(service_name)), interval_(interval) {
  auto s = std::make_shared<Strategy>();
  s->fallback = TraceIDRatioBased(initial_fraction);
  s->description = s->fallback->Description();
  strategy_ = std::move(s);
  if (!url_.empty()) {
    poller_ = std::thread([this] {
      std::unique_lock<std::mutex> l(mu_);
      while (!stop_) {
        // Released during the request because Apply locks mu_ itself, and ShouldSample would
        // otherwise wait for the network.
        l.unlock();
        // A failed poll keeps the strategy in force; the next interval tries again.
        if (Error err = Poll()) {
          log::DefaultLogger()->Debug("remote sampler: polling the strategy failed", "error", err);
        }
        l.lock();
        // The predicate catches a Stop that came during the poll, and a spurious wake-up does not
        // cause an early poll.
        cv_.wait_for(l, interval_, [&] { return stop_; });
      }
    });
  }
}

RemoteSampler::~RemoteSampler() { Stop(); }

void RemoteSampler::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
    stopped_ = true;
    cv_.notify_all();
  }
  // Joins without holding mu_, which the thread needs to leave its loop. A thread cannot join
  // itself, and a second Stop finds nothing to join.
  if (poller_.joinable() && poller_.get_id() != std::this_thread::get_id()) poller_.join();
}

Error RemoteSampler::Poll() {
  // A URL that already has a query, such as one ending in "?x=1", gets "&service=" instead of
  // "?service=".
  std::string url =
      url_ + (url_.find('?') == std::string::npos ? "?" : "&") + "service=" + QueryEscape(service_);
  auto body = HttpGet(url, &stopped_);
  if (!body.ok()) return body.error();
  return Apply(*body);
}

Error RemoteSampler::Apply(std::string_view text) {
  // Owns the memory behind the parsed elements, so it must outlive them; names kept in the
  // strategy are copied into strings.
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, text);
  if (!doc.ok()) return Wrap(doc.error(), "remote sampler: parse strategy");
  if (!doc->is_object()) return Error::New("remote sampler: strategy is not an object");
  auto obj = doc->get_object().value();
  auto s = std::make_shared<Strategy>();
  if (auto ops = json::Field(obj, "operationSampling"); ops && ops->is_object()) {
    auto o = ops->get_object().value();
    // Used when the default is absent or not a number: about one trace in 1000.
    double def = 0.001;
    if (auto d = json::Field(o, "defaultSamplingProbability")) def = Number(*d).value_or(def);
    s->fallback = TraceIDRatioBased(def);
    if (auto per = json::Field(o, "perOperationStrategies"); per && per->is_array()) {
      for (auto item : per->get_array()) {
        if (!item.is_object()) continue;
        auto io = item.get_object().value();
        auto name = json::Field(io, "operation");
        auto rate = Path(io, "probabilisticSampling", "samplingRate");
        // An incomplete entry is skipped and its operation uses the fallback; the rest of the
        // document still applies.
        if (!name || !name->is_string() || !rate) continue;
        s->per_operation[std::string(name->get_string().value())] = TraceIDRatioBased(*rate);
      }
    }
    s->description = "PerOperationSampler{default:" + s->fallback->Description() + "}";
  } else {
    auto type = json::Field(obj, "strategyType");
    std::string t = type && type->is_string() ? std::string(type->get_string().value()) : "";
    if (t == "RATE_LIMITING" || t == "1") {
      auto n = Path(obj, "rateLimitingSampling", "maxTracesPerSecond");
      if (!n)
        return Error::New("remote sampler: rate limiting strategy without maxTracesPerSecond");
      s->fallback = std::make_shared<RateLimitingSampler>(*n);
    } else {
      // Every other type, a missing one included, is treated as probabilistic and must carry a
      // rate.
      auto r = Path(obj, "probabilisticSampling", "samplingRate");
      if (!r) return Error::New("remote sampler: strategy without a sampling rate");
      s->fallback = TraceIDRatioBased(*r);
    }
    s->description = s->fallback->Description();
  }
  // Each failure returns before this point, so a bad document leaves the current strategy
  // untouched.
  std::lock_guard<std::mutex> l(mu_);
  strategy_ = std::move(s);
  return Error();
}

SamplingResult RemoteSampler::ShouldSample(const SamplingParameters& p) {
  std::shared_ptr<const Strategy> s;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The copy keeps this strategy alive even if Apply replaces it meanwhile.
    s = strategy_;
  }
  if (auto it = s->per_operation.find(p.name); it != s->per_operation.end()) {
    return it->second->ShouldSample(p);
  }
  return s->fallback->ShouldSample(p);
}

std::string RemoteSampler::Description() const {
  std::lock_guard<std::mutex> l(mu_);
  return "JaegerRemoteSampler{" + strategy_->description + "}";
}

}  // namespace tv::tracing
