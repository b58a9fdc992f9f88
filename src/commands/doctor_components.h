#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "scrutel/components.h"
#include "scrutel/database_status.h"

namespace commands {

// The doctor's account of the vulnerability self-check: a heading, one
// indented line per component with the version it was built with, the
// version loaded and its Debian package, indented notes (among them the
// release the database covers and the last complete check), and last one
// line on the database in use, who chose it and its age (starting
// "✓ vulnerability database" or "✗ vulnerability database").
std::vector<std::string> ComponentReportLines(const base::Context& ctx, const config::Config& cfg);

// The same lines for given findings; `now` dates the database's age.
std::vector<std::string> FormatComponentReport(const scrutel::Components& components,
                                               const scrutel::DatabaseStatus& database,
                                               std::time_t now);

}  // namespace commands
