#pragma once
// Route registration for the settings, export and debug endpoints, called by
// NewRouter at their places in the route table.

#include "api/http.h"
#include "api/router.h"

namespace vantrel::api {

// GET/PUT /config, GET/PUT /ui-prefs, GET/PUT /config/telemetry,
// POST /ssl/enable-host, POST /ssl/disable-host, PUT /ssl/hosts.
void RegisterSettingsRoutes(RouteGroup& v1, const Dependencies& deps);
// POST /export.
void RegisterExportRoutes(RouteGroup& v1, const Dependencies& deps);
// GET /debug/info, POST /debug/env: call only in debug builds.
void RegisterDebugRoutes(RouteGroup& v1, const Dependencies& deps);

}  // namespace vantrel::api
