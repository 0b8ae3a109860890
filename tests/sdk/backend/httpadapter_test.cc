/*
 * Drives the resource adapter with small in-process handlers and checks what leaves it as resource
 * responses. Serve runs one request through ServeResource and collects the messages handed to the
 * sender callback, while Req builds the GET request. The tests follow the path both ways: how Path
 * and URL become the request the handler sees, and how its header, write and flush calls become
 * messages.
 */
#include <gtest/gtest.h>

#include "sdk/backend/resource/httpadapter.h"

namespace tv::backend::resource {
namespace {

// A caller that cares about failure passes err. It is assigned on success too, so an earlier error
// does not linger in it.
std::vector<CallResourceResponse> Serve(const HttpHandler& h, CallResourceRequest req,
                                        Error* err = nullptr) {
  std::vector<CallResourceResponse> sent;
  Error e = ServeResource(h, Context::Background(), req,
                          [&](const CallResourceResponse& r) {
                            sent.push_back(r);
                            return Error();
                          });
  if (err) *err = e;
  return sent;
}

CallResourceRequest Req(std::string path, std::string url = "") {
  CallResourceRequest r;
  r.Method = "GET";
  r.Path = std::move(path);
  r.URL = std::move(url);
  return r;
}

TEST(HttpAdapterTest, SilentHandlerStillAnswers200) {
  auto sent = Serve([](ResponseWriter&, const HttpRequest&) {}, Req("x"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Status, 200);
  EXPECT_TRUE(sent[0].Body.empty());
}

TEST(HttpAdapterTest, TargetQueryAndBody) {
  HttpRequest seen;
  // The path comes from Path with a slash put in front, and only the query is taken from the URL,
  // so /api/x disappears. The target keeps a%20b escaped; QueryValue decodes it.
  auto req = Req("tables", "/api/x?table=a%20b&x=1");
  req.Body = "{}";
  req.Headers["x-custom"] = {"1", "2"};
  Serve([&](ResponseWriter&, const HttpRequest& r) { seen = r; }, req);
  EXPECT_EQ(seen.path, "/tables");
  EXPECT_EQ(seen.target, "/tables?table=a%20b&x=1");
  EXPECT_EQ(seen.QueryValue("table"), "a b");
  EXPECT_EQ(seen.body.value_or(""), "{}");
  EXPECT_EQ(seen.header.Values("X-Custom")->size(), 2u);
  Error err;
  Serve([](ResponseWriter&, const HttpRequest&) {}, Req("x", "/bad%zz"), &err);
  EXPECT_TRUE(err);
  auto bad_method = Req("x");
  bad_method.Method = "GE T";
  Serve([](ResponseWriter&, const HttpRequest&) {}, bad_method, &err);
  EXPECT_TRUE(err);
}

TEST(HttpAdapterTest, FlushRulesAndStatusOnce) {
  // The first Flush sends status 201 with the JSON body, the second has nothing to send, and
  // "more" goes out once the handler returns, which makes two messages.
  auto sent = Serve(
      [](ResponseWriter& w, const HttpRequest&) {
        w.WriteHeader(201);
        w.WriteHeader(500);  // ignored
        w.Write("{\"a\":1}");
        w.Flush();
        w.Flush();  // nothing new: no message
        w.Write("more");
      },
      Req("x"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Status, 201);
  EXPECT_EQ(sent[0].Headers.at("Content-Type")[0], "text/plain; charset=utf-8");
  EXPECT_EQ(sent[0].Body, "{\"a\":1}");
  EXPECT_EQ(sent[1].Body, "more");
}

TEST(HttpAdapterTest, ContentSniffing) {
  // Bodies holding a zero byte are built with an explicit length, since a plain literal would be
  // cut at that byte.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"  <html><body>", "text/html; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\x0D\x0A\x1A\x0A....", "image/png"},
      {std::string("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
      {"plain words", "text/plain; charset=utf-8"},
      {std::string("bin\x00ary", 7), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.body), c.want) << c.body;
}

TEST(HttpAdapterTest, MuxAnswers404ForUnknownPaths) {
  ServeMux mux;
  mux.HandleFunc("/tables", [](ResponseWriter& w, const HttpRequest&) { w.Write("[]"); });
  auto ok = Serve(mux.AsHandler(), Req("tables"));
  EXPECT_EQ(ok[0].Body, "[]");
  auto missing = Serve(mux.AsHandler(), Req("nope"));
  EXPECT_EQ(missing[0].Status, 404);
  EXPECT_EQ(missing[0].Body, "404 page not found\n");
}

}  // namespace
}  // namespace tv::backend::resource
