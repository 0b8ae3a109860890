// Reading the call's host configuration from its context. It lives with the request types
// because its fallback reads the plugin context that they define.
#pragma once

#include "core/context.h"
#include "sdk/backend/backend.h"
#include "sdk/config/config.h"

namespace tv::config {

// The configuration stored by the middleware chain; when none is stored, that of the plugin
// context carried by the call; else an empty configuration.
inline TavolinCfg FromContext(const Context& ctx) {
  if (const TavolinCfg* cfg = LookupTavolinCfg(ctx)) return *cfg;
  if (const backend::PluginContext* pc = ctx.Value(backend::PluginContextKey())) {
    return pc->TavolinConfig;
  }
  return TavolinCfg();
}

}  // namespace tv::config
