#include "athena/factory.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "athena/datasource.h"
#include "athena/hints.h"
#include "athena/routes/routes.h"
#include "aws/awsds/async/datasource.h"
#include "aws/sql/datasource/client.h"
#include "sdk/backend/httpclient/http_settings.h"
#include "sdk/log/log.h"
#include "sqlframework/datasource.h"

namespace tv::athena {

namespace {

// The instance as instance management keeps it: the asynchronous wrapper, whose failed health
// checks and failed queries get the hint of hints.h after their message.
class HintedDatasource final : public instancemgmt::Instance,
                               public instancemgmt::InstanceDisposer,
                               public backend::QueryDataHandler,
                               public backend::CheckHealthHandler,
                               public backend::CallResourceHandler {
 public:
  HintedDatasource(std::shared_ptr<aws::awsds::async::AsyncAWSDatasource> inner,
                   const backend::DataSourceInstanceSettings& settings)
      : inner_(std::move(inner)), instance_settings_(settings) {
    // Settings that do not load fail every call with a message that names the key; hints about
    // settings that were not read would mislead.
    loaded_ = !facts_.settings.Load(settings);
    facts_.getenv = [](std::string_view name) {
      const char* v = std::getenv(std::string(name).c_str());
      return v ? std::string(v) : std::string();
    };
  }

  Error QueryData(const Context& ctx, const backend::QueryDataRequest& req,
                  std::shared_ptr<backend::QueryDataResponse>* resp) override {
    Error err = inner_->QueryData(ctx, req, resp);
    if (!loaded_ || !*resp) return err;
    std::optional<HintFacts> facts;  // only for a failed query
    for (auto& [ref, dr] : (*resp)->Responses) {
      if (!dr.Error) continue;
      if (!facts) facts = Facts(ctx);
      std::string text = WithHint(dr.Error.Text(), *facts);
      // The error keeps its causes (source, status, execution cause); only its text grows.
      if (text.size() != dr.Error.Text().size()) dr.Error = Error::WithCauses(text, {dr.Error});
    }
    return err;
  }

  Error CheckHealth(const Context& ctx, const backend::CheckHealthRequest& req,
                    std::shared_ptr<backend::CheckHealthResult>* result) override {
    Error err = inner_->CheckHealth(ctx, req, result);
    if (loaded_ && *result &&
        (*result)->Status == static_cast<int>(backend::HealthStatus::kError)) {
      (*result)->Message = WithHint(std::move((*result)->Message), Facts(ctx));
    }
    return err;
  }

  Error CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                     const backend::CallResourceResponseSender& sender) override {
    return inner_->CallResource(ctx, req, sender);
  }

  void Dispose() override { inner_->Dispose(); }

 private:
  // The facts with the host's secure SOCKS proxy as the call's host configuration sets it.
  HintFacts Facts(const Context& ctx) const {
    HintFacts facts = facts_;
    auto proxy = httpclient::ProxyOptionsFromContext(instance_settings_, ctx);
    facts.secure_socks_proxy = proxy.ok() && proxy->has_value() && (*proxy)->ClientCfg.has_value();
    return facts;
  }

  std::shared_ptr<aws::awsds::async::AsyncAWSDatasource> inner_;
  backend::DataSourceInstanceSettings instance_settings_;
  HintFacts facts_;
  bool loaded_ = false;
};

}  // namespace

Result<std::shared_ptr<instancemgmt::Instance>> NewDatasource(
    const Context& ctx, const backend::DataSourceInstanceSettings& settings) {
  log::DefaultLogger()->FromContext(ctx)->Debug("building new datasource instance");
  // Settings that do not load fail every query with their error later; the alignment is then
  // moot.
  models::AthenaDataSourceSettings loaded;
  const absl::Duration alignment =
      loaded.Load(settings) ? absl::ZeroDuration() : loaded.TimeAlignment;
  auto athena = std::make_shared<AthenaDatasource>(
      aws::sql::datasource::New(std::make_shared<Loader>()), alignment);
  sqlframework::DatasourceOptions options;
  options.Completable = athena;
  options.EnableMultipleConnections = true;
  // The host's SQL row limit (or TV_DATAPROXY_ROW_LIMIT) bounds every result: reading stops, and
  // no further page is requested, once it is reached. Without either the result is unlimited.
  options.EnableRowLimit = true;
  options.CustomRoutes = routes::AthenaResourceHandler(athena).Routes();
  // The generic SQL data source runs the synchronous queries; the asynchronous wrapper adds the
  // asynchronous flow around it.
  auto ds = aws::awsds::async::NewAsyncAWSDatasource(
      sqlframework::NewDatasource(athena, std::move(options)), athena);
  Result<std::shared_ptr<instancemgmt::Instance>> inner = ds->NewDatasource(ctx, settings);
  if (!inner.ok()) return inner.error();
  return std::shared_ptr<instancemgmt::Instance>(
      std::make_shared<HintedDatasource>(std::move(ds), settings));
}

}  // namespace tv::athena
