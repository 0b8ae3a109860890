// The shared resource routes of AWS SQL data sources ("/regions", "/databases", "/cancel") and
// the response helpers that other resource routes use too.
//
// Errors are answered as a JSON string holding the message (status 400; 500 when a result cannot
// be encoded); results as JSON with "Content-Type: application/json". The HTTP method is ignored.
// Thread safety: the handler is shared by concurrent calls; its API must be safe for concurrent
// use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/sql/api/api.h"
#include "core/error.h"
#include "core/json_writer.h"
#include "sdk/backend/resource/httpadapter.h"

namespace tv::aws::sql::routes {

using backend::resource::HttpHandler;
using backend::resource::HttpRequest;
using backend::resource::ResponseWriter;

// Writes bytes to the response.
void Write(ResponseWriter& w, std::string_view bytes);

// The request body as options: no body (or an empty one) gives empty options; otherwise the body
// must be a JSON object whose values are all strings.
Result<api::Options> ParseBody(const std::optional<std::string>& body);

// Sends status and the error's message as a JSON string (no content type).
void marshalError(ResponseWriter& w, const Error& err, int status);  // NOLINT

// With err: the message with status 400. Otherwise encode writes the value; an encoding error is
// sent with status 500; on success the JSON goes out with "Content-Type: application/json" and
// status 200.
void SendResources(ResponseWriter& w, const std::function<Error(JsonWriter&)>& encode,
                   const Error& err);
// A list of strings as a JSON array ([] when empty).
void SendResources(ResponseWriter& w, const Result<std::vector<std::string>>& list);
// A text as a JSON string.
void SendResources(ResponseWriter& w, const Result<std::string>& text);

class ResourceHandler {
 public:
  explicit ResourceHandler(std::shared_ptr<api::Resources> api) : API(std::move(api)) {}

  std::shared_ptr<api::Resources> API;

  void Regions(ResponseWriter& w, const HttpRequest& r) const;
  void Databases(ResponseWriter& w, const HttpRequest& r) const;
  void CancelQuery(ResponseWriter& w, const HttpRequest& r) const;

  // "/regions", "/databases" and "/cancel" (the functions hold their own copy of API).
  std::map<std::string, HttpHandler> Routes() const;
};

}  // namespace tv::aws::sql::routes
