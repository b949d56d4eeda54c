// The administration routes of the daemon's configuration: the user
// settings (GET and PUT /v1/settings, never sending a stored secret back
// whole), the MCP server list, presets and edits (/v1/mcp...), and the local
// model server probe (GET /v1/local-models).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "httpserver/response.h"
#include "server/admin/admin_services.h"
#include "server/core/route_table.h"
#include "settings/settings.h"

namespace velmar::server::admin {

httpserver::Handler HandleGetSettings(AdminServices& deps);
httpserver::Handler HandlePutSettings(AdminServices& deps);
httpserver::Handler HandleListMCP(AdminServices& deps);
httpserver::Handler HandleListMCPPresets(AdminServices&);
httpserver::Handler HandleAddMCPServer(AdminServices& deps);
httpserver::Handler HandleDeleteMCPServer(AdminServices& deps);
httpserver::Handler HandlePutMCPServerEnv(AdminServices& deps);
httpserver::Handler HandleLocalModels(AdminServices& deps);
std::span<const RouteRow<AdminServices>> SettingsRoutes();

// Stands, in a settings update, for the stored value of a secret.
inline constexpr std::string_view kSecretUnchanged = "__VELMAR_SECRET_UNCHANGED__";

namespace detail {

// A stored address as the routes show it: a password in the user part and
// the values of secret query parameters become "xxxxx"; a text that is no
// address is shown as "<redacted:url>" when it looks like a secret.
std::string RedactURL(std::string_view raw);
bool LooksSecretish(std::string_view text);
// The settings record as GET /v1/settings answers it (compact JSON).
std::string RedactedSettingsJson(const settings::Settings& s);
// The stored settings with a PUT body laid over them; what the GET answer
// carried in place of a secret or an address keeps the stored value.
base::Result<settings::Settings> DecodeSettingsUpdate(const settings::Settings& current, std::string_view body);
// Whether GET /v1/local-models may probe this endpoint: http(s) on a
// loopback host, or one of the configured endpoints.
bool LocalModelsEndpointAllowed(std::string_view endpoint, const settings::Settings& s);

}  // namespace detail

}  // namespace velmar::server::admin
