/*
 * Builds the URL and signing identity for an AWS service in a region. Resolve checks the region
 * first, then either takes the base endpoint as given or composes a host name from the service,
 * the region and the suffix of the partition that PartitionForRegion derives.
 */
#include "aws/endpoints/endpoints.h"

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "aws/sigv4/signer.h"
#include "re2/re2.h"

namespace tv::aws::endpoints {
namespace {

// The region becomes part of a host name, where a dot or slash would change the host. 63 is the
// longest DNS label.
bool ValidRegion(std::string_view r) {
  if (r.empty() || r.size() > 63 || r.front() == '-' || r.back() == '-') return false;
  for (char c : r) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

}  // namespace

Partition PartitionForRegion(std::string_view region) {
  // "us-gov-west-1" matches this pattern. The global names have no final number and are compared
  // literally.
  static const re2::RE2 kGov(R"(^us\-gov\-\w+\-\d+$)");
  static const re2::RE2 kCn(R"(^cn\-\w+\-\d+$)");
  re2::StringPiece r(region.data(), region.size());
  if (re2::RE2::FullMatch(r, kGov) || region == "aws-us-gov-global") {
    return {"aws-us-gov", "amazonaws.com"};
  }
  if (re2::RE2::FullMatch(r, kCn) || region == "aws-cn-global") {
    return {"aws-cn", "amazonaws.com.cn"};
  }
  return {"aws", "amazonaws.com"};
}

Result<Endpoint> Resolve(std::string_view service, const Params& params) {
  if (params.Region.empty()) {
    return Error::New("an AWS region is required, but was not found");
  }
  if (!ValidRegion(params.Region)) {
    return Errorf("invalid AWS region %s: a region is a host label", params.Region);
  }
  Endpoint ep;
  ep.SigningRegion = params.Region;
  ep.SigningName = std::string(service);
  // An override skips the partition and FIPS logic but keeps the signing region and name set
  // above.
  if (!params.BaseEndpoint.empty()) {
    auto parts = sigv4::SplitURL(params.BaseEndpoint);
    if (!parts.ok()) return Wrap(parts.error(), "invalid base endpoint");
    ep.URL = params.BaseEndpoint;
    while (ep.URL.ends_with('/')) ep.URL.pop_back();
    return ep;
  }
  Partition p = PartitionForRegion(params.Region);
  std::string host_service(service);
  if (params.UseFIPS) {
    // STS in the GovCloud partition is FIPS on its ordinary host name.
    if (!(service == "sts" && p.ID == "aws-us-gov")) host_service += "-fips";
  }
  ep.URL = absl::StrCat("https://", host_service, ".", params.Region, ".", p.DNSSuffix);
  return ep;
}

}  // namespace tv::aws::endpoints
