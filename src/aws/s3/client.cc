/*
 * Reads S3 objects over REST. GetObject looks up the region remembered for the bucket, and Send
 * turns the input into a URL and headers and hands them to the protocol::Caller of that region. An
 * error that names another region leads to one more Send there; a successful answer becomes a
 * GetObjectOutput, with a partial one first checked against its Content-Range. The two maps in
 * ClientImpl, callers by region and regions by bucket, share one mutex, which is released before a
 * request goes out. ParseObjectURI, HasDotSegment and RangeHeader are stateless helpers for
 * building the input.
 */
#include "aws/s3/client.h"

#include <map>
#include <mutex>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "aws/endpoints/endpoints.h"
#include "aws/protocol/protocol.h"
#include "aws/sigv4/signer.h"
#include "core/text.h"
#include "sdk/errorsource/errorsource.h"

namespace tv::aws::s3 {
namespace {

// A bucket name that can be the first label of a TLS host name: 3 to 63 lower-case letters,
// digits and hyphens, starting and ending with a letter or digit.
bool VirtualHostable(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  if (bucket.front() == '-' || bucket.back() == '-') return false;
  for (char c : bucket) {
    // A dot is refused because it would add a further label to the host name, which a wildcard TLS
    // certificate does not cover.
    if (!(absl::ascii_islower(static_cast<unsigned char>(c)) ||
          absl::ascii_isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      return false;
    }
  }
  return true;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*", which is of no use here).
bool ParseContentRange(std::string_view v, int64_t* first, int64_t* last, int64_t* total) {
  if (!v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  size_t dash = v.find('-');
  size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return false;
  }
  // Offsets count from 0, so the total must exceed the last one: "bytes 0-99/1000" yields 0, 99
  // and 1000, while "bytes 0-99/99" fails. The outputs may already be partly written when this
  // returns false.
  return absl::SimpleAtoi(AbslView(v.substr(0, dash)), first) &&
         absl::SimpleAtoi(AbslView(v.substr(dash + 1, slash - dash - 1)), last) &&
         absl::SimpleAtoi(AbslView(v.substr(slash + 1)), total) && *first >= 0 && *last >= *first &&
         *total > *last;
}

// "bytes=FIRST-LAST": the range's size, else 0.
int64_t RangeSize(std::string_view v) {
  if (!v.starts_with("bytes=")) return 0;
  v.remove_prefix(6);
  const size_t dash = v.find('-');
  int64_t first = 0, last = 0;
  // Both numbers are required: "bytes=0-99" gives 100, but the open form "bytes=100-" and the
  // suffix form "bytes=-500" leave one side empty, fail to parse and give 0.
  if (dash == std::string_view::npos || !absl::SimpleAtoi(AbslView(v.substr(0, dash)), &first) ||
      !absl::SimpleAtoi(AbslView(v.substr(dash + 1)), &last) || first < 0 || last < first) {
    return 0;
  }
  return last - first + 1;
}

class ClientImpl final : public Client {
 public:
  explicit ClientImpl(Config cfg) : cfg_(std::move(cfg)) {}

  Result<GetObjectOutput> GetObject(const Context& ctx, const GetObjectInput& in) override {
    if (HasDotSegment(in.Key)) {
      return Errorf("operation error S3: GetObject, the key %s has a \".\" or \"..\" segment",
                    Quote(CutText(in.Key, 1024)));
    }
    std::string region = RegionOf(in.Bucket);
    auto resp = Send(ctx, region, in);
    if (!resp.ok()) {
      // A bucket elsewhere: once more in the region it names.
      const protocol::APIError* api = protocol::AsAPIError(resp.error());
      // The named region must differ from the one just used, otherwise the same request would
      // simply be repeated. The second answer is final, so two regions pointing at each other
      // cannot cause a loop.
      if (api && !api->Region.empty() && api->Region != region &&
          (api->Code == "PermanentRedirect" || api->Code == "AuthorizationHeaderMalformed" ||
           api->StatusCode == 301)) {
        region = api->Region;
        {
          // The lock must end before the Send below, because CallerFor takes the same
          // non-recursive mutex.
          std::lock_guard<std::mutex> lock(mu_);
          // Dropping the whole map keeps it at 1024 buckets or fewer. A forgotten bucket starts
          // again from the configured region and is learnt anew from its next redirect.
          if (bucket_regions_.size() >= 1024) bucket_regions_.clear();
          bucket_regions_[in.Bucket] = region;
        }
        resp = Send(ctx, region, in);
      }
    }
    if (!resp.ok()) return resp.error();

    GetObjectOutput out;
    out.Body = std::move(resp->body);
    if (std::string etag = resp->header.Get("ETag"); !etag.empty()) out.ETag = std::move(etag);
    if (resp->status == 206) {
      int64_t first = 0, last = 0, total = 0;
      std::string range = resp->header.Get("Content-Range");
      if (!ParseContentRange(range, &first, &last, &total)) {
        return backend::DownstreamError(Errorf(
            "operation error S3: GetObject, the partial answer's Content-Range %s is not usable",
            Quote(range)));
      }
      // Both ends are included: "bytes 100-199/1000" must come with exactly 100 bytes. A shorter
      // or longer body is refused, so the caller never takes it for the announced range.
      if (static_cast<int64_t>(out.Body.size()) != last - first + 1) {
        return backend::DownstreamError(
            Errorf("operation error S3: GetObject, the answer holds %d bytes where its "
                   "Content-Range %s announces %d",
                   out.Body.size(), Quote(range), last - first + 1));
      }
      out.RangeStart = first;
      out.ObjectSize = total;
    } else {
      out.ObjectSize = static_cast<int64_t>(out.Body.size());
    }
    return out;
  }

 private:
  std::string RegionOf(const std::string& bucket) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = bucket_regions_.find(bucket);
    return it == bucket_regions_.end() ? cfg_.Region : it->second;
  }

  // The lock is held while a caller is built, so concurrent requests for a new region share one
  // caller. A failure is not cached, and the next request tries again.
  Result<std::shared_ptr<protocol::Caller>> CallerFor(const std::string& region) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = callers_.find(region);
    if (it != callers_.end()) return it->second;
    Config c = cfg_;
    c.Region = region;
    auto caller = protocol::Caller::New(c, {"S3", "s3", ""});
    if (!caller.ok()) return caller.error();
    // Clearing drops only the map's references; requests under way hold their own shared_ptr to
    // the caller they use.
    if (callers_.size() >= 64) callers_.clear();
    callers_[region] = caller.value();
    return caller.value();
  }

  Result<protocol::RestResponse> Send(const Context& ctx, const std::string& region,
                                      const GetObjectInput& in) {
    auto caller = CallerFor(region);
    if (!caller.ok()) return caller.error();
    protocol::RestRequest req;
    req.method = "GET";
    // The key is escaped before it joins the URL, since a raw "?" or "#" in it would end the path:
    // "a b?.txt" becomes "a%20b%3F.txt". Slashes stay as they are.
    const std::string key = sigv4::URIEncode(in.Key, /*keep_slash=*/true);
    const std::string& base = (*caller)->endpoint().URL;
    if (cfg_.BaseEndpoint.empty() && VirtualHostable(in.Bucket)) {
      const size_t host = base.find("://");
      // The bucket goes in right after "://": for bucket "logs", a host s3.REGION.amazonaws.com
      // becomes logs.s3.REGION.amazonaws.com.
      req.url =
          absl::StrCat(base.substr(0, host + 3), in.Bucket, ".", base.substr(host + 3), "/", key);
    } else {
      req.url = absl::StrCat(base, "/", sigv4::URIEncode(in.Bucket, false), "/", key);
    }
    if (in.Range) {
      req.header.Set("Range", *in.Range);
      // A ranged answer holds that range and nothing more, whatever the store sends.
      req.max_body = RangeSize(*in.Range);
    }
    if (in.IfMatch) req.header.Set("If-Match", *in.IfMatch);
    return (*caller)->CallREST(ctx, "GetObject", req);
  }

  Config cfg_;
  // Guards both maps below. cfg_ is not changed after construction and is read without it.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<protocol::Caller>> callers_;  // by region
  std::map<std::string, std::string> bucket_regions_;                 // learnt from redirects
};

}  // namespace

Result<std::shared_ptr<Client>> NewFromConfig(const Config& cfg) {
  // The resolved endpoint is used only to report a bad configuration here; the caller itself is
  // built on the first request for a region.
  auto ep = endpoints::Resolve("s3", {cfg.Region, cfg.UseFIPSEndpoint, cfg.BaseEndpoint});
  if (!ep.ok()) return ep.error();
  return std::shared_ptr<Client>(std::make_shared<ClientImpl>(cfg));
}

Result<ObjectURI> ParseObjectURI(std::string_view uri) {
  std::string_view rest = uri;
  if (!rest.starts_with("s3://")) {
    return Errorf("%s is not an S3 object location (s3://bucket/key)", Quote(uri));
  }
  rest.remove_prefix(5);
  size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == rest.size()) {
    return Errorf("%s is not an S3 object location (s3://bucket/key)", Quote(uri));
  }
  ObjectURI out{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
  if (HasDotSegment(out.Key)) {
    return Errorf("%s names its object with a \".\" or \"..\" segment", Quote(CutText(uri, 1024)));
  }
  return out;
}

bool HasDotSegment(std::string_view key) {
  for (size_t start = 0;;) {
    const size_t slash = key.find('/', start);
    const std::string_view seg =
        key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Only a whole segment counts: "a/../b" matches, "a/..b" does not, and empty segments as in
    // "a//b" pass.
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::string RangeHeader(int64_t first, int64_t last) {
  // Both ends are included, so the first 100 bytes are 0 and 99. The order is not checked here;
  // callers pass first <= last.
  return absl::StrCat("bytes=", first, "-", last);
}

}  // namespace tv::aws::s3
