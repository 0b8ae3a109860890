// Feeds arbitrary bytes through the CSV reader of result objects, whole and cut into pieces (the
// first input byte chooses the column count, the piece size and a record bound): both must give
// the same records or the same error, and neither may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tests/resultreader/csv_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t columns = data[0] & 7;
  const size_t step = 1 + (data[0] >> 3);
  std::string_view object(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<size_t> cuts;
  for (size_t i = step; i < object.size(); i += step) cuts.push_back(i);
  using tv::resultreader::testing::ReadCsv;
  if (!(ReadCsv(object, columns, {}) == ReadCsv(object, columns, cuts))) std::abort();
  // With a record bound the input's records can reach: the same outcome however it is cut.
  const size_t bound = 1 + step * 2;
  if (!(ReadCsv(object, columns, {}, bound) == ReadCsv(object, columns, cuts, bound))) {
    std::abort();
  }
  return 0;
}
