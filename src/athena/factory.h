// The instance factory of the Athena data source: what instance management calls to build the
// instance of one configured data source.
#pragma once

#include <memory>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/backend.h"
#include "sdk/backend/instancemgmt/instance.h"

namespace tv::athena {

// The asynchronous wrapper around the SQL data source whose driver is a new AthenaDatasource
// (with its own AWS SQL client), with schema completion, connection arguments and the seven
// resource routes, and row limiting on (the host's "TV_SQL_ROW_LIMIT", unlimited when the host
// gives none). A failed health check's message and a failed query's error end with the hint of
// hints.h when they show a misconfiguration it knows. Fails only when the SQL data source cannot
// be configured.
//
// Called by instance management on the thread of the request that first needs the instance; the
// instance is then shared by every request of that data source until its settings change, and
// owned by instance management (disposed when replaced).
Result<std::shared_ptr<instancemgmt::Instance>> NewDatasource(
    const Context& ctx, const backend::DataSourceInstanceSettings& settings);

}  // namespace tv::athena
