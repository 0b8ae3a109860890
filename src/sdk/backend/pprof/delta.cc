// Heap profile arithmetic for /debug/pprof/delta_heap.
#include <cinttypes>
#include <cstdio>
#include <map>

#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "core/text.h"
#include "sdk/backend/pprof/pprof.h"

namespace tv::pprof {
namespace {

// Both texts are matched as line prefixes: the first must open a profile, the second ends its
// records. DeltaHeapProfile writes the first one back out.
constexpr std::string_view kHeader = "heap profile:";
constexpr std::string_view kMaps = "MAPPED_LIBRARIES:";

// The in-use pair is a level at one moment, the alloc pair a running total, which is why
// DeltaHeapProfile subtracts only the alloc pair.
struct Counts {
  int64_t inuse_objs = 0, inuse_bytes = 0, alloc_objs = 0, alloc_bytes = 0;
};

struct Parsed {
  std::map<std::string, Counts> stacks;  // key: the text after '@'
  std::string maps;                      // from the MAPPED_LIBRARIES line to the end
};

// "  inuse_objs: inuse_bytes [alloc_objs: alloc_bytes] @ stack"
bool ParseRecord(std::string_view line, Counts* c, std::string* stack) {
  auto at = line.find('@');
  auto open = line.find('[');
  auto close = line.find(']');
  // With the marks in the order [ ] @, the substring lengths computed from them below cannot wrap
  // around.
  if (at == std::string_view::npos || open == std::string_view::npos ||
      close == std::string_view::npos || !(open < close && close < at)) {
    return false;
  }
  // Each half must hold exactly one ':' with an integer on both sides. "  2: 64 [5: 160] @ 0x1
  // 0x2" gives 2 and 64, then 5 and 160, and leaves " 0x1 0x2" as the stack, leading blank
  // included.
  auto pair = [](std::string_view s, int64_t* a, int64_t* b) {
    std::vector<absl::string_view> parts = absl::StrSplit(AbslView(s), ':');
    return parts.size() == 2 && absl::SimpleAtoi(absl::StripAsciiWhitespace(parts[0]), a) &&
           absl::SimpleAtoi(absl::StripAsciiWhitespace(parts[1]), b);
  };
  if (!pair(line.substr(0, open), &c->inuse_objs, &c->inuse_bytes)) return false;
  if (!pair(line.substr(open + 1, close - open - 1), &c->alloc_objs, &c->alloc_bytes)) {
    return false;
  }
  *stack = std::string(line.substr(at + 1));
  return true;
}

Result<Parsed> Parse(std::string_view text, const char* which) {
  Parsed p;
  size_t pos = 0;
  bool header = false;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.substr(0, kMaps.size()) == kMaps) {
      p.maps = std::string(text.substr(pos));
      break;
    }
    pos = end + 1;
    if (line.empty()) continue;
    if (!header) {
      if (line.substr(0, kHeader.size()) != kHeader) {
        return Errorf("%s heap profile does not start with %s", which, std::string(kHeader));
      }
      // The totals on the header line are not read; DeltaHeapProfile sums its own.
      header = true;
      continue;
    }
    Counts c;
    std::string stack;
    if (!ParseRecord(line, &c, &stack)) {
      return Errorf("%s heap profile has a malformed record: %s", which, std::string(line));
    }
    // Records that repeat a stack are added up, leaving one entry per stack to compare.
    Counts& into = p.stacks[stack];
    into.inuse_objs += c.inuse_objs;
    into.inuse_bytes += c.inuse_bytes;
    into.alloc_objs += c.alloc_objs;
    into.alloc_bytes += c.alloc_bytes;
  }
  if (!header) return Errorf("%s heap profile is empty", which);
  return p;
}

void AppendRecord(std::string& out, const Counts& c, const std::string& tail) {
  char buf[128];
  // Four int64_t values of at most 20 characters plus 9 of punctuation make 89, so the buffer
  // cannot truncate a record.
  std::snprintf(buf, sizeof buf, "%6" PRId64 ": %8" PRId64 " [%6" PRId64 ": %8" PRId64 "] @",
                c.inuse_objs, c.inuse_bytes, c.alloc_objs, c.alloc_bytes);
  out += buf;
  out += tail;
  out += '\n';
}

}  // namespace

Result<std::string> DeltaHeapProfile(std::string_view before, std::string_view after) {
  auto a = Parse(before, "first");
  if (!a.ok()) return a.error();
  auto b = Parse(after, "second");
  if (!b.ok()) return b.error();
  Counts total;
  std::vector<std::pair<const std::string*, Counts>> rows;
  // Stacks found only in the first profile drop out. With 5: 160 allocated before and 8: 256
  // after, a row reports 3: 96, next to the in-use numbers of the second profile.
  for (const auto& [stack, cb] : b->stacks) {
    Counts d = cb;
    auto it = a->stacks.find(stack);
    if (it != a->stacks.end()) {
      d.alloc_objs -= it->second.alloc_objs;
      d.alloc_bytes -= it->second.alloc_bytes;
    }
    if (d.alloc_objs < 0 || d.alloc_bytes < 0) d.alloc_objs = d.alloc_bytes = 0;  // a reset
    if (d.inuse_objs == 0 && d.inuse_bytes == 0 && d.alloc_objs == 0 && d.alloc_bytes == 0) {
      continue;
    }
    total.inuse_objs += d.inuse_objs;
    total.inuse_bytes += d.inuse_bytes;
    total.alloc_objs += d.alloc_objs;
    total.alloc_bytes += d.alloc_bytes;
    // The pointer stays valid because b outlives rows and map keys do not move. Rows are held back
    // since the total must be written first.
    rows.emplace_back(&stack, d);
  }
  std::string out(kHeader);
  out += ' ';
  AppendRecord(out, total, " heapprofile");
  for (const auto& [stack, d] : rows) AppendRecord(out, d, *stack);
  if (!b->maps.empty()) {
    out += '\n';
    out += b->maps;
  }
  return out;
}

}  // namespace tv::pprof
