/*
 * Turns a query's JSON connection arguments into string options, then uses those options to obtain
 * database handles and Athena API clients from the instance's AWS SQL client. Connect decodes the
 * arguments, adds the settings' change time and a default region, and asks for a handle. The
 * listing, completion and cancel calls receive ready-made options instead, go through getAPI, and
 * return its error before calling anything on a client. In the other direction, the Loader methods
 * build the settings, API clients and drivers, with one executions object passed to every API
 * client a loader makes.
 */
#include "athena/datasource.h"

#include <cstdint>
#include <limits>

#include "absl/strings/str_cat.h"
#include "athena/api/api.h"
#include "athena/driver/driver.h"
#include "athena/macros/macros.h"
#include "athena/models/settings.h"
#include "aws/awsds/errors.h"
#include "core/json_read.h"
#include "sdk/errorsource/errorsource.h"

namespace tv::athena {
namespace {

using simdjson::dom::element;

// The connection arguments a query may carry.
struct athenaQueryArgs {  // NOLINT(readability-identifier-naming)
  std::string Region;
  std::string Catalog;
  std::string Database;
  bool ResultReuseEnabled = false;
  // Zero doubles as "not given": parseArgs writes an option only for a positive age, so an absent
  // key, a null and 0 all end the same way.
  int64_t ResultReuseMaxAgeInMinutes = 0;
};

Error TypeError(element e, std::string_view field, std::string_view want) {
  return Errorf("cannot unmarshal %s into athenaQueryArgs.%s of type %s", json::TypeName(e), field,
                want);
}

// An absent key and a JSON null both succeed and leave *out untouched, so the field keeps its
// empty default; a value of another type is an error. The text is copied into *out because the
// view points into memory owned by the parser, which is gone once DecodeArgs returns.
Error ReadString(simdjson::dom::object obj, std::string_view field, std::string* out) {
  std::optional<element> e = json::Field(obj, field);
  if (!e || e->is_null()) return Error();
  std::string_view s;
  if (e->get(s) != simdjson::SUCCESS) return TypeError(*e, field, "string");
  out->assign(s);
  return Error();
}

// Fills args field by field and stops at the first error, so args may be partly filled on failure;
// parseArgs then returns without using it. A default Error tests false and means success, which is
// what the "if (Error err = ...)" lines rely on.
Error DecodeArgs(std::string_view bytes, athenaQueryArgs* args) {
  // Must outlive root, obj and every element read from them, since simdjson elements refer to the
  // parser's document.
  simdjson::dom::parser parser;
  Result<element> root = json::Parse(parser, bytes);
  if (!root.ok()) return root.error();
  // A bare null document counts as no arguments, while any other non-object, such as [] or 5, is
  // an error.
  if (root->is_null()) return Error();
  simdjson::dom::object obj;
  if (root->get(obj) != simdjson::SUCCESS) {
    return Errorf("cannot unmarshal %s into a value of type athenaQueryArgs",
                  json::TypeName(*root));
  }
  if (Error err = ReadString(obj, "Region", &args->Region)) return err;
  if (Error err = ReadString(obj, "Catalog", &args->Catalog)) return err;
  if (Error err = ReadString(obj, "Database", &args->Database)) return err;
  if (auto e = json::Field(obj, "ResultReuseEnabled"); e && !e->is_null()) {
    if (e->get(args->ResultReuseEnabled) != simdjson::SUCCESS) {
      return TypeError(*e, "ResultReuseEnabled", "bool");
    }
  }
  if (auto e = json::Field(obj, "ResultReuseMaxAgeInMinutes"); e && !e->is_null()) {
    // Whole numbers only, as written (no fraction or exponent), within 64 bits.
    if (!e->is_int64() || e->get(args->ResultReuseMaxAgeInMinutes) != simdjson::SUCCESS) {
      return TypeError(*e, "ResultReuseMaxAgeInMinutes", "int64");
    }
  }
  return Error();
}

// The empty list of an operation that has nothing to list.
Result<sqlframework::CompletionList> EmptyList() {
  return sqlframework::CompletionList(std::vector<std::string>());
}

// Takes the result by value so that the list can be moved into the completion instead of copied;
// an error passes through unchanged.
Result<sqlframework::CompletionList> AsCompletion(Result<std::vector<std::string>> r) {
  if (!r.ok()) return r.error();
  return sqlframework::CompletionList(std::move(r).value());
}

}  // namespace

// For example, {"Region":"us-east-1","ResultReuseMaxAgeInMinutes":60} gives region = "us-east-1"
// and resultReuseMaxAgeInMinutes = "60", and no other key. Empty input skips the decoder and gives
// empty options.
Result<Options> parseArgs(const std::string& connection_args) {
  athenaQueryArgs args;
  if (!connection_args.empty()) {
    if (Error err = DecodeArgs(connection_args, &args)) {
      return backend::DownstreamError(
          Error::WithCauses(absl::StrCat("failed to parse query args: ", err.Text()), {err}));
    }
  }
  Options options;
  if (!args.Region.empty()) options["region"] = args.Region;
  if (!args.Catalog.empty()) options["catalog"] = args.Catalog;
  if (!args.Database.empty()) options["database"] = args.Database;
  // Reuse can be switched on by a query, never off: false writes nothing.
  if (args.ResultReuseEnabled) options["resultReuseEnabled"] = "true";
  // Tested apart from ResultReuseEnabled, so an age is passed on even when reuse is not switched
  // on here. A negative age such as -5 decodes without error but writes nothing.
  if (args.ResultReuseMaxAgeInMinutes > 0) {
    options["resultReuseMaxAgeInMinutes"] = absl::StrCat(args.ResultReuseMaxAgeInMinutes);
  }
  return options;
}

Result<Options> AthenaDatasource::connectionOptions(
    const backend::DataSourceInstanceSettings& settings, const std::string& connection_args) {
  Result<Options> options = parseArgs(connection_args);
  if (!options.ok()) return options;
  (*options)["updated"] = aws::sql::datasource::FormatTimeDefault(settings.Updated);
  // parseArgs leaves out an empty region, so arguments without one reach this point with no key
  // and get the default.
  auto region = options->find("region");
  if (region == options->end() || region->second.empty()) {
    (*options)["region"] = models::kDefaultOption;
  }
  return options;
}

// The status check has to come first: an error that yields a status is marked downstream and
// carries that status, whereas the plain downstream branch would return it without one. A status
// of 0 means that QueryErrorStatus has none to give.
Error AthenaDatasource::MutateQueryError(const Error& err) {
  if (int status = aws::awsds::QueryErrorStatus(err); status != 0) {
    return backend::WithErrorStatus(backend::DownstreamError(err), status);
  }
  if (backend::IsDownstreamError(err)) return backend::DownstreamError(err);
  return backend::PluginError(err);
}

Result<sqlframework::DBHandle> AthenaDatasource::Connect(
    const Context& ctx, const backend::DataSourceInstanceSettings& settings,
    const std::string& connection_args) {
  // Runs before GetDB, which is given only the settings' ID and the options, not the settings
  // themselves.
  awsDS->Init(settings);
  Result<Options> options = connectionOptions(settings, connection_args);
  if (!options.ok()) return options.error();
  return awsDS->GetDB(ctx, settings.ID, *options);
}

sqlutil::Macros AthenaDatasource::Macros() { return AlignedMacros(AthenaMacros(), alignment_); }

sqlframework::DriverSettings AthenaDatasource::Settings(
    const Context&, const backend::DataSourceInstanceSettings&) {
  sqlframework::DriverSettings s;
  s.FillMode = data::FillMissing{data::FillMode::FillModeNull, 0};
  return s;
}

// The data source's ID and change time come from ctx, not from options, so callers need a context
// that carries them. Only the region is copied from options; catalog, database and table go
// straight to the API method where it takes options. Without a region the client is asked for with
// an empty string, not with the default that connectionOptions fills in.
Result<std::shared_ptr<api::API>> AthenaDatasource::getAPI(const Context& ctx,
                                                           const Options& options) {
  int64_t id = aws::sql::datasource::GetDatasourceID(ctx);
  Options api_options;
  auto region = options.find("region");
  api_options["region"] = region == options.end() ? std::string() : region->second;
  api_options["updated"] = aws::sql::datasource::GetDatasourceLastUpdatedTime(ctx);
  return awsDS->GetAPI(ctx, id, api_options);
}

Result<sqlframework::CompletionList> AthenaDatasource::Schemas(const Context&, const Options&) {
  return EmptyList();
}

Result<sqlframework::CompletionList> AthenaDatasource::Tables(const Context& ctx,
                                                              const Options& options) {
  Result<std::shared_ptr<api::API>> client = getAPI(ctx, options);
  if (!client.ok()) return client.error();
  return AsCompletion((*client)->Tables(ctx, options));
}

Result<sqlframework::CompletionList> AthenaDatasource::Columns(const Context& ctx,
                                                               const Options& options) {
  auto table = options.find("table");
  // Checked before getAPI, so a missing table gives an empty list even where building a client
  // would fail.
  if (table == options.end() || table->second.empty()) return EmptyList();
  Result<std::shared_ptr<api::API>> client = getAPI(ctx, options);
  if (!client.ok()) return client.error();
  return AsCompletion((*client)->Columns(ctx, options));
}

Result<std::vector<std::string>> AthenaDatasource::Databases(const Context& ctx,
                                                             const Options& options) {
  Result<std::shared_ptr<api::API>> client = getAPI(ctx, options);
  if (!client.ok()) return client.error();
  return (*client)->Databases(ctx, options);
}

Result<std::vector<std::string>> AthenaDatasource::DataCatalogs(const Context& ctx,
                                                                const Options& options) {
  Result<std::shared_ptr<api::API>> client = getAPI(ctx, options);
  if (!client.ok()) return client.error();
  return (*client)->DataCatalogs(ctx);
}

Result<std::vector<std::string>> AthenaDatasource::Workgroups(const Context& ctx,
                                                              const Options& options) {
  Result<std::shared_ptr<api::API>> client = getAPI(ctx, options);
  if (!client.ok()) return client.error();
  return (*client)->Workgroups(ctx);
}

Result<std::string> AthenaDatasource::WorkgroupEngineVersion(const Context& ctx,
                                                             const Options& options) {
  Result<std::shared_ptr<api::API>> client = getAPI(ctx, options);
  if (!client.ok()) return client.error();
  return (*client)->WorkgroupEngineVersion(ctx, options);
}

// If no client can be obtained, that error is returned and the query is not left.
Error AthenaDatasource::CancelQuery(const Context& ctx, const Options& options,
                                    const std::string& query_id) {
  Result<std::shared_ptr<api::API>> client = getAPI(ctx, options);
  if (!client.ok()) return client.error();
  return (*client)->Leave(query_id);
}

Result<std::vector<std::string>> AthenaDatasource::Regions(const Context& ctx) {
  // No options are at hand here, so getAPI asks for a client with an empty region.
  Result<std::shared_ptr<api::API>> client = getAPI(ctx, Options());
  if (!client.ok()) return client.error();
  return (*client)->Regions(ctx);
}

// ---- Loader ----

Result<std::shared_ptr<api::API>> Loader::LoadAPI(
    const Context& ctx, const std::shared_ptr<models::AthenaDataSourceSettings>& settings) {
  return api::New(ctx, settings, executions_);
}

// driver::Driver serves both as the asynchronous and as the plain driver, so this and LoadDriver
// build it the same way and differ only in the interface they return. The converted pointer shares
// ownership of the same object.
Result<std::shared_ptr<aws::sql::async::Driver>> Loader::LoadAsyncDriver(
    const Context& ctx, const std::shared_ptr<api::API>& api) {
  Result<std::shared_ptr<driver::Driver>> d = driver::New(ctx, api);
  if (!d.ok()) return d.error();
  return std::shared_ptr<aws::sql::async::Driver>(*d);
}

Result<std::shared_ptr<aws::sql::driver::Driver>> Loader::LoadDriver(
    const Context& ctx, const std::shared_ptr<api::API>& api) {
  Result<std::shared_ptr<driver::Driver>> d = driver::New(ctx, api);
  if (!d.ok()) return d.error();
  return std::shared_ptr<aws::sql::driver::Driver>(*d);
}

// Each call returns a new default-constructed object, so callers never share one through the
// loader.
std::shared_ptr<models::AthenaDataSourceSettings> Loader::LoadSettings(const Context&) {
  return std::make_shared<models::AthenaDataSourceSettings>();
}

}  // namespace tv::athena
