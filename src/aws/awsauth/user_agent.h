// The user agent of a data source's AWS calls.
#pragma once

#include <string>

#include "aws/config/config.h"

namespace tv::aws::awsauth {

// Appends the user-agent entries, in this order: the AWS layer's name and version, "(<compiler
// and version>; <operating system>;)", key with the plugin's version ("dev" without build
// information) when key is not empty, "Tavolin" with TV_VERSION ("?" when unset) and "AMT" with
// "true" when AMAZON_MANAGED_TAVOLIN is set, else "false". Reads the environment on each call.
void AppendUserAgent(LoadOptions& o, const std::string& key);

}  // namespace tv::aws::awsauth
