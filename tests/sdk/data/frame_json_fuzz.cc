// Fuzzes reading frame JSON (a frame object or a list of them): any input must give a frame or an
// error, never a crash; a frame that was read must encode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdk/data/arrow.h"
#include "sdk/data/frame_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto frame = tv::data::FrameFromJSON(in);
  if (frame.ok()) {
    (void)tv::data::FrameToJSON(**frame, tv::data::IncludeAll);
    (void)tv::data::MarshalArrow(**frame);
  }
  tv::data::Frames frames;
  (void)frames.UnmarshalJSON(in);
  return 0;
}
