// A plugin for the tracing and HTTP capture tests: the real program entry and serving path with
// instances that make outgoing HTTP calls through the SDK's HTTP client.
//
// Query JSON: {"calls": [{"method": "POST", "url": "...", "bodyBytes": N, "body": "...",
// "headers": {"Name": "value"}}]}. Each call is made in order with the default client
// middlewares and its response read to the end; the query answers an empty frame, or the first
// failure as a downstream error together with the bytes received ("read N bytes").
#include "core/json_read.h"
#include "sdk/backend/datasource/manage.h"
#include "sdk/backend/httpclient/client.h"

namespace {

using namespace tv;

Error RunCall(const Context& ctx, const httpclient::Client& client, simdjson::dom::object call) {
  httpclient::Request req;
  req.ctx = ctx;
  if (auto m = json::Field(call, "method"); m && m->is_string()) {
    req.method = std::string(m->get_string().value());
  }
  if (auto u = json::Field(call, "url"); u && u->is_string())
    req.url = std::string(u->get_string().value());
  if (auto b = json::Field(call, "body"); b && b->is_string())
    req.body = std::string(b->get_string().value());
  if (auto n = json::Field(call, "bodyBytes"); n && n->is_int64()) {
    req.body.assign(static_cast<size_t>(n->get_int64().value()), 'x');
  }
  if (auto h = json::Field(call, "headers"); h && h->is_object()) {
    for (auto [k, v] : h->get_object()) {
      if (v.is_string()) req.header.Add(std::string(k), std::string(v.get_string().value()));
    }
  }
  auto resp = client.Do(std::move(req));
  if (!resp.ok()) return resp.error();
  auto body = (*resp)->ReadBody();
  if (!body.ok()) return body.error();
  return Error();
}

class HttpInstance final : public instancemgmt::Instance, public backend::QueryDataHandler {
 public:
  explicit HttpInstance(std::shared_ptr<httpclient::Client> client) : client_(std::move(client)) {}

  Error QueryData(const Context& ctx, const backend::QueryDataRequest& req,
                  std::shared_ptr<backend::QueryDataResponse>* resp) override {
    auto out = std::make_shared<backend::QueryDataResponse>();
    for (const auto& q : req.Queries) {
      backend::DataResponse dr;
      simdjson::dom::parser p;
      auto doc = json::Parse(p, q.JSON.empty() ? "{}" : q.JSON);
      Error err;
      if (!doc.ok()) {
        err = doc.error();
      } else if (doc->is_object()) {
        if (auto calls = json::Field(doc->get_object().value(), "calls");
            calls && calls->is_array()) {
          for (auto c : calls->get_array()) {
            if (!c.is_object()) continue;
            err = RunCall(ctx, *client_, c.get_object().value());
            if (err) break;
          }
        }
      }
      if (err) {
        dr = backend::ErrorResponseWithErrorSource(backend::DownstreamError(err));
      } else {
        dr.Frames.push_back(std::make_shared<data::Frame>(""));
      }
      out->Responses[q.RefID] = std::move(dr);
    }
    *resp = std::move(out);
    return Error();
  }

 private:
  std::shared_ptr<httpclient::Client> client_;
};

}  // namespace

int main(int argc, char** argv) {
  return tv::datasource::Main(
      "tv-http-test-plugin",
      [](const tv::Context& ctx, const tv::backend::DataSourceInstanceSettings& s)
          -> tv::Result<std::shared_ptr<tv::instancemgmt::Instance>> {
        tv::httpclient::Options opts;
        opts.Labels["datasource_name"] = s.Name;
        opts.Labels["datasource_uid"] = s.UID;
        auto client = tv::httpclient::New(opts);
        if (!client.ok()) return client.error();
        return std::shared_ptr<tv::instancemgmt::Instance>(std::make_shared<HttpInstance>(*client));
      },
      argc, argv);
}
