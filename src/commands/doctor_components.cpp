/*
 * Lays out the component table and the state of the vulnerability database as text lines.
 * ComponentReportLines gathers the findings and the current time and hands them to
 * FormatComponentReport, which works from its arguments alone, so the same input gives the same
 * lines. The table rows are collected first, then measured, then padded. The database verdict is
 * added after the notes because it has to be the last line.
 */
#include "commands/doctor_components.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "base/build_record.h"
#include "scrutel/dpkg_database.h"

namespace commands {

namespace {

constexpr std::string_view kNone = "-";

// Drops a single leading lowercase v, so "v1.2.3" becomes "1.2.3"; an empty version stays empty.
std::string withoutV(const std::string& version) {
  return !version.empty() && version.front() == 'v' ? version.substr(1) : version;
}

// Names the source package only as far as it differs from the installed one. Package libfoo1 1.2-1
// built from foo 1.2-1 gives "libfoo1 1.2-1 (source foo)". When the versions differ, the source
// name and version are both shown, even if the names are equal.
std::string debianColumn(const scrutel::Component& c) {
  if (!c.debian) return std::string(kNone);
  const auto& d = *c.debian;
  if (d.source == d.package && d.sourceVersion == d.version) {
    return fmt::format("{} {}", d.package, d.version);
  }
  if (d.sourceVersion == d.version)
    return fmt::format("{} {} (source {})", d.package, d.version, d.source);
  return fmt::format("{} {} (source {} {})", d.package, d.version, d.source, d.sourceVersion);
}

std::string age(std::time_t modified, std::time_t now) {
  // A modification time in the future counts as age 0. A unit is kept until two of the next are
  // full, and the division rounds down: 7199 seconds give "119 minutes old", 7200 give "2 hours
  // old" and 172800 give "2 days old".
  const long long seconds = std::max<long long>(0, static_cast<long long>(now - modified));
  if (seconds < 2 * 3600) return fmt::format("{} minutes old", seconds / 60);
  if (seconds < 2 * 86400) return fmt::format("{} hours old", seconds / 3600);
  return fmt::format("{} days old", seconds / 86400);
}

std::string_view originName(scrutel::DatabaseOrigin origin) {
  // Without a default label a compiler can warn when an enumerator is added but not handled. The
  // return after the switch covers values outside the enumeration.
  switch (origin) {
    case scrutel::DatabaseOrigin::kBuiltIn:
      return "the built-in default";
    case scrutel::DatabaseOrigin::kBuildTime:
      return "set at build time";
    case scrutel::DatabaseOrigin::kRunTime:
      return "selfcheck.database_url";
  }
  return "";
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Indented notes before the database line: the release it covers and the
// last check that read every entry it needed.
std::vector<std::string> databaseNotes(const scrutel::DatabaseStatus& db) {
  std::vector<std::string> notes;
  // The built-in default and an unreadable database get no notes, because databaseLine explains
  // both cases by itself.
  if (db.origin == scrutel::DatabaseOrigin::kBuiltIn || db.err) return notes;
  // An absent list and an empty one mean different things, so presence has to be tested before the
  // list is read.
  if (!db.ecosystems) {
    notes.emplace_back(
        "  the database does not record which release it covers (built before quorbit-vulndb "
        "recorded it)");
  } else if (db.ecosystems->empty()) {
    notes.emplace_back("  the database covers upstream names only, no Debian release");
  } else {
    notes.push_back(fmt::format("  the database covers {}", joined(*db.ecosystems)));
  }
  if (db.lastCompleteCheck) {
    std::tm tm{};
    ::gmtime_r(&*db.lastCompleteCheck, &tm);
    // The tm structure counts years from 1900 and months from 0, so 124 and 0 print as 2024-01.
    notes.push_back(fmt::format("  last complete check: {:04}-{:02}-{:02} {:02}:{:02} UTC",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min));
  } else {
    notes.emplace_back(
        "  no complete check of this database recorded yet (the service notes each check that "
        "read every entry in its cache directory)");
  }
  return notes;
}

// One line, which ends the report: the database in use, its size and age.
std::string databaseLine(const scrutel::DatabaseStatus& db, const std::string& hostEcosystem,
                         std::time_t now) {
  const std::string_view origin = originName(db.origin);
  // Tested before the read error, so that an unconfigured database is reported as such whether or
  // not it could be read.
  if (db.origin == scrutel::DatabaseOrigin::kBuiltIn) {
    return fmt::format(
        "✗ vulnerability database {} (the built-in default): none is configured, so the "
        "self-check cannot find anything for this program's components; build one with "
        "quorbit-vulndb and set selfcheck.database_url (see README)",
        db.url);
  }
  if (db.err) {
    return fmt::format("✗ vulnerability database {} ({}) cannot be read: {}", db.url, origin,
                       db.err);
  }
  // A mismatch is reported only when both sides are known: a host ecosystem and a list that is not
  // empty. If the list holds A and B, host C gets this line while host B goes on to the one below.
  // An absent or empty list also goes on, since databaseNotes has already described it.
  if (!hostEcosystem.empty() && db.ecosystems && !db.ecosystems->empty() &&
      std::find(db.ecosystems->begin(), db.ecosystems->end(), hostEcosystem) ==
          db.ecosystems->end()) {
    return fmt::format(
        "✗ vulnerability database {} ({}) covers {}, but this system is {}: no Debian package "
        "can match; build it from the {} archive",
        db.url, origin, joined(*db.ecosystems), hostEcosystem, hostEcosystem);
  }
  std::string line = fmt::format("✓ vulnerability database {} ({}): {} packages indexed", db.url,
                                 origin, db.packages);
  if (db.modified) line += ", " + age(*db.modified, now);
  return line;
}

}  // namespace

std::vector<std::string> FormatComponentReport(const scrutel::Components& components,
                                               const scrutel::DatabaseStatus& database,
                                               std::time_t now) {
  // The heading is an ordinary row, so its cells count towards the column widths too.
  std::vector<std::vector<std::string>> rows = {{"component", "built", "loaded", "Debian package"}};
  for (const auto& c : components.list) {
    rows.push_back({c.name, withoutV(c.builtVersion),
                    c.loadedVersion.empty() ? std::string(kNone) : c.loadedVersion,
                    debianColumn(c)});
  }
  // Sized from the heading row, so no row may have more cells than that. Widths are counted in
  // bytes, which equals screen columns for ASCII text.
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::vector<std::string> lines = {"Components of the vulnerability self-check:"};
  for (const auto& row : rows) {
    std::string line = " ";
    for (size_t i = 0; i < row.size(); ++i) {
      line += " " + row[i];
      // Pads to the column width plus one, and the next cell brings one more space, so columns
      // stand at least two spaces apart. A 4-byte cell in a column 9 wide gets 6 spaces. The last
      // cell is not padded, which avoids trailing blanks.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 1, ' ');
    }
    lines.push_back(std::move(line));
  }
  lines.emplace_back(
      "  (loaded \"-\": compiled in, or the library reports no version; the built one is checked."
      " The service asks only the libraries of its own process: it checks the examination"
      " worker's parsers at their built version and their Debian package)");
  // Tested first, so that a dpkg error is mentioned only on a Debian system.
  if (components.ecosystem.empty()) {
    lines.emplace_back("  not a Debian system: only upstream versions are checked");
  } else if (components.dpkgErr) {
    lines.push_back(
        fmt::format("  {}: Debian packages unknown: {}", components.ecosystem, components.dpkgErr));
  } else {
    lines.push_back(
        fmt::format("  Debian packages are checked as {} source packages", components.ecosystem));
  }
  for (auto& note : databaseNotes(database)) lines.push_back(std::move(note));
  lines.push_back(databaseLine(database, components.ecosystem, now));
  return lines;
}

std::vector<std::string> ComponentReportLines(const base::Context& ctx, const config::Config& cfg) {
  const auto components = scrutel::InspectComponents(
      base::BuildComponents(), scrutel::DpkgDatabase(), scrutel::LibraryOpening::kOpen);
  const auto database = scrutel::InspectDatabase(ctx, cfg.selfCheck.databaseURL);
  return FormatComponentReport(components, database, std::time(nullptr));
}

}  // namespace commands
