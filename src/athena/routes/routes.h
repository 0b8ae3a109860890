// The resource routes of an Athena data source: the shared AWS routes ("/regions", "/databases",
// "/cancel") and the Athena ones ("/catalogs", "/workgroups", "/workgroupEngineVersion",
// "/externalId").
//
// Answers are JSON with "Content-Type: application/json"; an operation error is status 400 with
// the message as a JSON string; a request body that is not a JSON object of strings is status
// 400 with the decoder's message as plain text. The HTTP method is ignored. The handler is shared
// by concurrent calls.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "athena/datasource.h"
#include "aws/sql/routes/routes.h"
#include "sdk/backend/resource/httpadapter.h"

namespace tv::athena::routes {

using backend::resource::HttpHandler;
using backend::resource::HttpRequest;
using backend::resource::ResponseWriter;

// The answer of "/externalId".
struct ExternalIdResponse {
  std::string ExternalId;  // "externalId"
};

class AthenaResourceHandler : public aws::sql::routes::ResourceHandler {
 public:
  explicit AthenaResourceHandler(std::shared_ptr<AthenaDatasourceIface> ds)
      : ResourceHandler(ds), athena(std::move(ds)) {}

  std::shared_ptr<AthenaDatasourceIface> athena;  // NOLINT

  void catalogs(ResponseWriter& w, const HttpRequest& r) const;
  void workgroups(ResponseWriter& w, const HttpRequest& r) const;
  void workgroupEngineVersion(ResponseWriter& w, const HttpRequest& r) const;
  // The external ID of the host's AWS auth policy for role assumption.
  void externalId(ResponseWriter& w, const HttpRequest& r) const;

  // The seven routes (each function holds its own copy of the handler).
  std::map<std::string, HttpHandler> Routes() const;
};

}  // namespace tv::athena::routes
