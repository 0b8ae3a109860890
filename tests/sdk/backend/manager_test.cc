#include <gtest/gtest.h>

#include "sdk/backend/instancemgmt/instance.h"

namespace tv::instancemgmt {
namespace {

class HealthOnly final : public Instance, public backend::CheckHealthHandler {
 public:
  Error CheckHealth(const Context&, const backend::CheckHealthRequest&,
                    std::shared_ptr<backend::CheckHealthResult>* r) override {
    *r = std::make_shared<backend::CheckHealthResult>();
    (*r)->Status = 1;
    return Error();
  }
};

InstanceLookup Failing(Error err) {
  return [err](const Context&, const backend::PluginContext&) -> Result<std::shared_ptr<Instance>> {
    return err;
  };
}

TEST(ManagerTest, LookupFailuresFollowTheAnswerTable) {
  Context ctx = Context::Background();
  backend::QueryDataRequest q;
  for (const char* ref : {"A", "B"}) {
    backend::DataQuery dq;
    dq.RefID = ref;
    q.Queries.push_back(dq);
  }

  Manager sourced(Failing(backend::DownstreamError(Error::New("no creds"))));
  std::shared_ptr<backend::QueryDataResponse> resp;
  ASSERT_FALSE(sourced.QueryData(ctx, q, &resp));
  ASSERT_EQ(resp->Responses.size(), 1u);
  EXPECT_EQ(resp->Responses.at("A").Error.Text(), "no creds");
  EXPECT_EQ(resp->Responses.at("A").ErrorSource.Raw(), "downstream");

  Manager plain(Failing(Error::New("boom")));
  resp.reset();
  EXPECT_EQ(plain.QueryData(ctx, q, &resp).Text(), "boom");
  std::shared_ptr<backend::CheckHealthResult> health;
  ASSERT_FALSE(plain.CheckHealth(ctx, {}, &health));
  EXPECT_EQ(health->Status, 2);
  EXPECT_EQ(health->Message, "boom");
  backend::CallResourceRequest rr;
  EXPECT_EQ(plain.CallResource(ctx, rr, nullptr).Text(), "boom");
}

TEST(ManagerTest, MissingOperationsAreUnimplemented) {
  Manager m(NewUncachedLookup([](const Context&, const backend::DataSourceInstanceSettings&)
                                  -> Result<std::shared_ptr<Instance>> {
    return std::shared_ptr<Instance>(std::make_shared<HealthOnly>());
  }));
  Context ctx = Context::Background();
  backend::QueryDataRequest q;
  std::shared_ptr<backend::QueryDataResponse> resp;
  EXPECT_EQ(m.QueryData(ctx, q, &resp).Text(), "data source instance settings cannot be nil");
  q.PluginContext.DataSourceInstanceSettings = backend::DataSourceInstanceSettings{};
  Error err = m.QueryData(ctx, q, &resp);
  EXPECT_EQ(err.Text(), "unimplemented");
  ASSERT_NE(As<backend::GrpcCodePayload>(err), nullptr);
  EXPECT_EQ(As<backend::GrpcCodePayload>(err)->code, 12);
  backend::CheckHealthRequest h;
  h.PluginContext = q.PluginContext;
  std::shared_ptr<backend::CheckHealthResult> health;
  EXPECT_FALSE(m.CheckHealth(ctx, h, &health));
  EXPECT_EQ(health->Status, 1);
}

}  // namespace
}  // namespace tv::instancemgmt
