// Standard Base64 (RFC 4648 alphabet with + and /).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tv {

// Encodes bytes; pad=false gives the unpadded form.
std::string Base64Encode(std::string_view bytes, bool pad = true);
// Decodes padded or unpadded standard Base64.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace tv
