/*
 * Answers three resource routes from a shared API object and turns its results into JSON replies.
 * Handlers that take options run the request body through ParseBody first and stop with status 400
 * when it is malformed. Results then pass through SendResources, whose two typed overloads supply
 * an encoder to the general one, and failures reported to the client end in marshalError.
 */
#include "aws/sql/routes/routes.h"

#include <exception>

#include "core/json_read.h"
#include "core/text.h"
#include "sdk/log/log.h"

namespace tv::aws::sql::routes {

void Write(ResponseWriter& w, std::string_view bytes) {
  // The writer reports no errors of its own; a failing transport surfaces when the call ends.
  try {
    w.Write(bytes);
  } catch (const std::exception& e) {
    log::DefaultLogger()->Error(e.what());
  }
}

Result<api::Options> ParseBody(const std::optional<std::string>& body) {
  api::Options options;
  if (!body || body->empty()) return options;
  // The parser owns the memory that the parsed elements point into, so it must outlive the loop
  // below; keys and values are copied into strings for the same reason.
  simdjson::dom::parser parser;
  Result<simdjson::dom::element> doc = json::Parse(parser, *body);
  if (!doc.ok()) return doc.error();
  // A body holding just null counts as an absent one, whereas [] fails the object check below.
  if (doc->is_null()) return options;
  if (!doc->is_object()) {
    return Errorf("json: cannot unmarshal %s into an object of strings", json::TypeName(*doc));
  }
  simdjson::dom::object obj = doc->get_object().value();
  // A repeated key keeps its last value, because each assignment overwrites: {"a":"x","a":null}
  // gives an empty a. One value of another type, as in {"a":1}, fails the whole body.
  for (auto field : obj) {
    if (field.value.is_null()) {
      options[std::string(field.key)] = "";  // null leaves the value empty
    } else if (field.value.is_string()) {
      options[std::string(field.key)] = std::string(field.value.get_string().value());
    } else {
      return Errorf("json: cannot unmarshal %s into the string value of %s",
                    json::TypeName(field.value), Quote(field.key));
    }
  }
  return options;
}

void marshalError(ResponseWriter& w, const Error& err, int status) {  // NOLINT
  JsonWriter out;
  out.String(err.Text());
  w.WriteHeader(status);
  Write(w, out.str());
}

void SendResources(ResponseWriter& w, const std::function<Error(JsonWriter&)>& encode,
                   const Error& err) {
  // Tested before encode is touched, so callers that pass an error may pass nullptr as the
  // encoder.
  if (err) return marshalError(w, err, 400);
  JsonWriter out;
  // Encoding goes into a buffer first; nothing has been sent when it fails, so the status can
  // still become 500.
  if (Error eerr = encode(out)) return marshalError(w, eerr, 500);
  w.Header().Add("Content-Type", "application/json");
  Write(w, out.str());
}

void SendResources(ResponseWriter& w, const Result<std::vector<std::string>>& list) {
  if (!list.ok()) return SendResources(w, nullptr, list.error());
  SendResources(
      w,
      [&](JsonWriter& out) {
        out.BeginArray();
        for (const std::string& s : *list) out.String(s);
        out.EndArray();
        return Error();
      },
      Error());
}

void SendResources(ResponseWriter& w, const Result<std::string>& text) {
  if (!text.ok()) return SendResources(w, nullptr, text.error());
  SendResources(
      w,
      [&](JsonWriter& out) {
        out.String(*text);
        return Error();
      },
      Error());
}

void ResourceHandler::Regions(ResponseWriter& w, const HttpRequest& r) const {
  SendResources(w, API->Regions(r.ctx));
}

void ResourceHandler::Databases(ResponseWriter& w, const HttpRequest& r) const {
  Result<api::Options> options = ParseBody(r.body);
  if (!options.ok()) return marshalError(w, options.error(), 400);
  SendResources(w, API->Databases(r.ctx, *options));
}

void ResourceHandler::CancelQuery(ResponseWriter& w, const HttpRequest& r) const {
  Result<api::Options> options = ParseBody(r.body);
  if (!options.ok()) return marshalError(w, options.error(), 400);
  auto it = options->find("queryId");
  // A null queryId ends up here too, since ParseBody turns null into an empty string.
  if (it == options->end() || it->second.empty()) {
    return marshalError(w, Error::New("empty queryID"), 400);
  }
  if (Error err = API->CancelQuery(r.ctx, *options, it->second)) {
    return marshalError(w, err, 400);
  }
  SendResources(w, Result<std::string>(std::string("Successfully canceled")));
}

std::map<std::string, HttpHandler> ResourceHandler::Routes() const {
  // The functions capture a copy, so they stay valid after this handler is gone; the copies share
  // one API object.
  ResourceHandler h = *this;
  return {
      {"/regions", [h](ResponseWriter& w, const HttpRequest& r) { h.Regions(w, r); }},
      {"/databases", [h](ResponseWriter& w, const HttpRequest& r) { h.Databases(w, r); }},
      {"/cancel", [h](ResponseWriter& w, const HttpRequest& r) { h.CancelQuery(w, r); }},
  };
}

}  // namespace tv::aws::sql::routes
