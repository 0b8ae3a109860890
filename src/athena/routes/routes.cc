/*
 * Answers the Athena resource requests by decoding the body into connection options, asking the
 * data source and passing the outcome, value or error, to the shared sender. A body that does not
 * decode is answered at once and never reaches the data source. The external ID route differs in
 * that it takes its answer from the request context. Routes joins these handlers to the inherited
 * ones.
 */
#include "athena/routes/routes.h"

#include "aws/awsds/authsettings.h"

namespace tv::athena::routes {
namespace {

using aws::sql::routes::ParseBody;
using aws::sql::routes::SendResources;

// A body the decoder refuses: status 400 and the message as it stands, without a content type.
void BadBody(ResponseWriter& w, const Error& err) {
  w.WriteHeader(400);
  aws::sql::routes::Write(w, err.Text());
}

}  // namespace

void AthenaResourceHandler::catalogs(ResponseWriter& w, const HttpRequest& r) const {
  Result<Options> options = ParseBody(r.body);
  if (!options.ok()) return BadBody(w, options.error());
  SendResources(w, athena->DataCatalogs(r.ctx, *options));
}

void AthenaResourceHandler::workgroups(ResponseWriter& w, const HttpRequest& r) const {
  Result<Options> options = ParseBody(r.body);
  if (!options.ok()) return BadBody(w, options.error());
  SendResources(w, athena->Workgroups(r.ctx, *options));
}

void AthenaResourceHandler::workgroupEngineVersion(ResponseWriter& w, const HttpRequest& r) const {
  Result<Options> options = ParseBody(r.body);
  if (!options.ok()) return BadBody(w, options.error());
  SendResources(w, athena->WorkgroupEngineVersion(r.ctx, *options));
}

void AthenaResourceHandler::externalId(ResponseWriter& w, const HttpRequest& r) const {
  // The request body is not parsed here, so a malformed one does not cause a 400.
  ExternalIdResponse res{aws::awsds::ReadAuthSettingsFromContext(r.ctx).ExternalID};
  SendResources(
      w,
      [&](JsonWriter& out) {
        out.BeginObject();
        out.Key("externalId").String(res.ExternalId);
        out.EndObject();
        // Writing this object has no failure of its own; the empty error passed last likewise
        // marks the operation as successful.
        return Error();
      },
      Error());
}

std::map<std::string, HttpHandler> AthenaResourceHandler::Routes() const {
  // Starts from the shared table; a path assigned below would replace an inherited entry of the
  // same name.
  std::map<std::string, HttpHandler> routes = ResourceHandler::Routes();
  // Captured by value so that the functions may outlive this object; the copies share one data
  // source through its shared_ptr.
  AthenaResourceHandler h = *this;
  routes["/catalogs"] = [h](ResponseWriter& w, const HttpRequest& r) { h.catalogs(w, r); };
  routes["/workgroups"] = [h](ResponseWriter& w, const HttpRequest& r) { h.workgroups(w, r); };
  routes["/workgroupEngineVersion"] = [h](ResponseWriter& w, const HttpRequest& r) {
    h.workgroupEngineVersion(w, r);
  };
  routes["/externalId"] = [h](ResponseWriter& w, const HttpRequest& r) { h.externalId(w, r); };
  return routes;
}

}  // namespace tv::athena::routes
