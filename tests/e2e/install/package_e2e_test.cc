// The self-contained package that scripts/package writes from this build tree: the archive and its
// checksum, every ELF file in it resolving its libraries inside the package or to glibc, the
// executable stripped, and the packaged plugin run by plugin-host from the unpacked directory
// against athena-local.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"
#include "tests/athena_local/local_athena.h"
#include "tests/test_paths.h"

namespace tv::host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr char kID[] = "tavolin-athena-datasource";

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a program without LD_LIBRARY_PATH, so that only the files' own run paths and the system's
// directories count, and without AWS credentials or proxies from the environment.
RunResult MustRun(const std::string& exe, std::vector<std::string> args, int seconds = 120) {
  ProcessOptions o;
  o.executable = exe;
  o.args = std::move(args);
  o.env.emplace_back("LD_LIBRARY_PATH", std::nullopt);
  for (const char* name : {"LD_PRELOAD", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                           "AWS_SESSION_TOKEN", "AWS_PROFILE", "http_proxy", "https_proxy",
                           "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    o.env.emplace_back(name, std::nullopt);
  }
  auto r = Run(o, Millis(seconds * 1000));
  EXPECT_TRUE(r.ok()) << exe << ": " << r.error().Text();
  return r.ok() ? *r : RunResult{-1, "", ""};
}

bool IsGlibc(const std::string& soname) {
  static const std::set<std::string> kGlibc = {"linux-vdso.so.1",
                                               "ld-linux-x86-64.so.2",
                                               "libc.so.6",
                                               "libm.so.6",
                                               "libmvec.so.1",
                                               "libpthread.so.0",
                                               "libdl.so.2",
                                               "librt.so.1",
                                               "libresolv.so.2",
                                               "libutil.so.1",
                                               "libanl.so.1",
                                               "libnsl.so.1",
                                               "libBrokenLocale.so.1",
                                               "libthread_db.so.1",
                                               "libc_malloc_debug.so.0"};
  return kGlibc.count(soname) > 0 || soname.starts_with("libnss_");
}

void ArchiveNameAndChecksum(const std::string& archive, const std::string& dir) {
  const std::string name = fs::path(archive).filename();
  EXPECT_THAT(name,
              ::testing::MatchesRegex(
                  "tavolin-athena-datasource-[0-9]+\\.[0-9]+\\.[0-9]+-linux-amd64\\.tar\\.gz"));
  // The .sha256 file is what sha256sum writes: checked by sha256sum itself, run in its folder.
  const std::string sums = ReadText(archive + ".sha256");
  EXPECT_THAT(sums, ::testing::MatchesRegex("[0-9a-f]{64}  " + name + "\n")) << sums;
  RunResult check =
      MustRun("/bin/sh", {"-c", "cd \"$0\" && sha256sum -c \"$1\"",
                          fs::path(archive).parent_path().string(), name + ".sha256"});
  EXPECT_EQ(check.exit_code, 0) << check.stdout_text << check.stderr_text;

  for (const char* f : {"plugin.json", kID, "README.md", "docs/configuration.md"}) {
    EXPECT_TRUE(fs::is_regular_file(dir + "/" + f)) << f;
  }
}

// Every ELF file resolves each library inside the package or to glibc; the libraries the plugin
// loads with dlopen are there, with what they need themselves.
void LibrariesResolveInsideThePackageOrToGlibc(const std::string& dir) {
  std::vector<std::string> elves = {dir + "/" + kID};
  std::set<std::string> bundled;
  for (const auto& e : fs::directory_iterator(dir + "/lib")) {
    elves.push_back(e.path().string());
    bundled.insert(e.path().filename().string());
  }
  for (const char* must : {"libcurl.so.4", "libprofiler.so.0", "libstdc++.so.6", "libgcc_s.so.1",
                           "libgrpc++.so.1.51", "libsimdjson.so.14", "libcpp-httplib.so.0.11"}) {
    EXPECT_TRUE(bundled.count(must)) << must << " is not in lib/";
  }
  const std::string lib_dir = fs::canonical(dir + "/lib").string() + "/";
  for (const auto& elf : elves) {
    RunResult r = MustRun("/usr/bin/ldd", {elf});
    ASSERT_EQ(r.exit_code, 0) << elf << ": " << r.stderr_text;
    int resolved = 0;
    for (absl::string_view line : absl::StrSplit(r.stdout_text, '\n', absl::SkipWhitespace())) {
      std::vector<std::string> f = absl::StrSplit(line, absl::ByAnyChar(" \t"), absl::SkipEmpty());
      if (f.size() < 3 || f[1] != "=>") continue;  // the vDSO and the dynamic linker itself
      const std::string& soname = f[0];
      ++resolved;
      if (IsGlibc(soname)) continue;
      ASSERT_NE(f[2], "not") << elf << ": " << soname << " not found";
      std::error_code ec;
      const std::string where = fs::canonical(f[2], ec).string();
      EXPECT_TRUE(where.starts_with(lib_dir)) << elf << ": " << soname << " => " << f[2];
    }
    // A library that needs no other (some of abseil's) is reported as "statically linked".
    if (resolved == 0 && elf != elves.front()) {
      EXPECT_THAT(r.stdout_text, HasSubstr("statically linked")) << elf;
    } else {
      EXPECT_GT(resolved, 0) << elf << ": " << r.stdout_text;
    }
  }
  // A run path (not a runpath) in the executable: it also serves what the libraries loaded with
  // dlopen need.
  RunResult d = MustRun("/usr/bin/readelf", {"-d", dir + "/" + kID});
  EXPECT_THAT(d.stdout_text, HasSubstr("(RPATH)"));
  EXPECT_THAT(d.stdout_text, HasSubstr("Library rpath: [$ORIGIN/lib]"));
  EXPECT_THAT(d.stdout_text, ::testing::Not(HasSubstr("(RUNPATH)")));
  // Stripped as the libraries are, whatever the tree's build type: no symbol table, no debug
  // information.
  RunResult sections = MustRun("/usr/bin/readelf", {"-S", "-W", dir + "/" + kID});
  EXPECT_THAT(sections.stdout_text, ::testing::Not(HasSubstr(".debug_")));
  EXPECT_THAT(sections.stdout_text, ::testing::Not(HasSubstr(".symtab")));
}

// The unpacked plugin directory, run as a host runs it: health and a query against athena-local.
void HostRunsThePackagedPluginAgainstAthenaLocal(const std::string& tmp, const std::string& dir) {
  athenalocal::testing::LocalAthenaOptions opts;
  opts.executable = testpaths::Build("tools/athena-local/athena-local");
  opts.data_dir = tmp + "/athena-data";
  // An empty SQLite file is a database without tables: enough for a query without FROM.
  fs::create_directories(opts.data_dir);
  std::ofstream(opts.data_dir + "/pkg.sqlite").close();
  auto service = athenalocal::testing::LocalAthena::Start(opts);
  ASSERT_TRUE(service.ok()) << service.error().Text();
  const std::string settings = tmp + "/settings.json";
  std::ofstream(settings)
      << R"({"pluginId":"tavolin-athena-datasource","orgId":1,)"
      << R"("dataSource":{"id":1,"uid":"pkg","name":"pkg",)"
      << R"("jsonData":{"authType":"keys","defaultRegion":"us-east-1",)"
      << R"("endpoint":")" << (*service)->Endpoint() << R"(",)"
      << R"("workgroup":"primary","catalog":"AwsDataCatalog","database":"pkg"},)"
      << R"("decryptedSecureJsonData":{"accessKey":")" << opts.access_key << R"(","secretKey":")"
      << opts.secret_key << R"("}}})";
  const std::string host = testpaths::Build("tools/host/plugin-host");
  std::vector<std::string> common = {"-settings", settings};
  std::vector<std::string> health = common;
  health.insert(health.end(), {dir, "health"});
  RunResult h = MustRun(host, health);
  EXPECT_EQ(h.exit_code, 0) << h.stdout_text << h.stderr_text;
  EXPECT_THAT(h.stdout_text, HasSubstr("status: OK"));

  std::vector<std::string> query = common;
  query.insert(query.end(),
               {dir, "query", R"({"refId":"A","format":1,"rawSql":"SELECT 6 * 7 AS answer"})"});
  RunResult q = MustRun(host, query);
  EXPECT_EQ(q.exit_code, 0) << q.stdout_text << q.stderr_text;
  EXPECT_THAT(q.stdout_text, HasSubstr("answer"));
  EXPECT_THAT(q.stdout_text, HasSubstr("42"));
  EXPECT_THAT(q.stdout_text, ::testing::Not(HasSubstr("errorSource")));
}

// The package, written once (packaging takes a while) and unpacked into a temporary folder; the
// checks share it.
class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/package-e2eXXXXXX";
    tmp_ = mkdtemp(tmpl);
    RunResult r = MustRun(
        "/bin/bash",
        {testpaths::Source("scripts/package"), testpaths::kBuildDir, "--out", tmp_ + "/out"}, 600);
    ASSERT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    archive_ = std::string(absl::StripAsciiWhitespace(r.stdout_text));
    fs::create_directories(tmp_ + "/unpacked");
    RunResult tar = MustRun("/bin/tar", {"-xzf", archive_, "-C", tmp_ + "/unpacked"});
    ASSERT_EQ(tar.exit_code, 0) << tar.stderr_text;
    dir_ = tmp_ + "/unpacked/" + kID;
  }
  static void TearDownTestSuite() { fs::remove_all(tmp_); }

  void SetUp() override {
    if (dir_.empty() || !fs::is_directory(dir_)) GTEST_SKIP() << "the package was not written";
  }

  static inline std::string tmp_, archive_, dir_;
};

TEST_F(Package, IsSelfContainedAndRunsUnderAHost) {
  {
    SCOPED_TRACE("archive and checksum");
    ArchiveNameAndChecksum(archive_, dir_);
  }
  {
    SCOPED_TRACE("libraries");
    LibrariesResolveInsideThePackageOrToGlibc(dir_);
  }
  {
    SCOPED_TRACE("plugin-host against athena-local");
    HostRunsThePackagedPluginAgainstAthenaLocal(tmp_, dir_);
  }
}

}  // namespace
}  // namespace tv::host
