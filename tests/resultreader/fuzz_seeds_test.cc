// Runs a result reader fuzz target over its seed corpus in the ordinary builds (and so under the
// sanitizers), so that the seeds stay valid inputs that exercise the reader.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "tests/test_paths.h"

#ifndef TV_FUZZ_CORPUS
#define TV_FUZZ_CORPUS "tests/fuzz/corpus/resultreader_rows_fuzz"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(ResultReaderFuzzSeeds, RunWithoutFailing) {
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator(tv::testpaths::Source(TV_FUZZ_CORPUS))) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string data = ss.str();
    SCOPED_TRACE(e.path().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
              0);
    ++count;
  }
  EXPECT_GT(count, 3);
}
