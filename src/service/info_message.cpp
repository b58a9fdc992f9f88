/*
 * Builds the message that announces the monitoring, makes sure the mailbox holds one, and keeps
 * the resume point in step with it. A marked header field ties the parts together: the template
 * writes it, the search looks for it and IsInfoMessage recognises it. EnsureInfoMessage searches
 * before it appends, so repeated starts do not add further copies. The UIDs it returns are what
 * AdvanceStatePastInfoMessage expects, which makes sense after an append.
 */
#include "service/info_message.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "service/build_settings.h"

namespace service {

namespace {

constexpr const char* kInfoHeader = mime::kInfoMarkField;
// Keep this in lower case: IsInfoMessage lowers the header's text but not this one. With a
// different value, messages already in mailboxes would no longer be found and a new one would be
// appended.
constexpr const char* kInfoValue = "user-guide-v1";

// The message, with {{.Name}} placeholders filled from the data record.
constexpr const char* kInfoTemplate =
    "From: quorbit <{{.Sender}}>\n"
    "To: undisclosed-recipients:;\n"
    "Date: {{.Date}}\n"
    "Message-ID: {{.MessageID}}\n"
    "Subject: {{.Subject}}\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=UTF-8\n"
    "Content-Transfer-Encoding: 8bit\n"
    "{{.Header}}: {{.Value}}\n"
    "\n"
    "This mailbox is being monitored by quorbit.\n"
    "\n"
    "{{.Action}}\n"
    "\n"
    "End-user guide:\n"
    "{{.GuideURL}}\n"
    "\n"
    "-- \n"
    "quorbit\n"
    "{{.ReadmeURL}}\n";

// Plain field substitution: every {{.Name}} is replaced by the field's text.
base::Result<std::string> fillTemplate(std::string_view tmpl,
                                       const std::map<std::string, std::string>& fields) {
  // pos moves through the template only, so filled-in text is not scanned again and a folder name
  // containing "{{" stays as it is. For "{{.Date}}" at 0, close is 7, the action is the 5
  // characters ".Date", and copying resumes at 9.
  std::string out;
  size_t pos = 0;
  for (size_t open; (open = tmpl.find("{{", pos)) != std::string_view::npos;) {
    const size_t close = tmpl.find("}}", open);
    if (close == std::string_view::npos) return base::Error::New("template: unclosed action");
    out.append(tmpl.substr(pos, open - pos));
    const std::string_view action = tmpl.substr(open + 2, close - open - 2);
    // The smallest valid action is a dot and one character; spaces inside the braces are refused.
    if (action.size() < 2 || action[0] != '.')
      return base::Errorf("template: bad action {}", action);
    auto it = fields.find(std::string(action.substr(1)));
    if (it == fields.end()) return base::Errorf("template: no field {}", action.substr(1));
    out += it->second;
    pos = close + 2;
  }
  out.append(tmpl.substr(pos));
  return out;
}

imapclient::SearchCriteria infoCriteria() {
  imapclient::SearchCriteria c;
  c.header = kInfoHeader;
  c.value = kInfoValue;
  return c;
}

// What happens to an invoice, in the words of the message.
std::string actionText(config::Action action, std::string_view folder) {
  if (action == config::Action::kKeyword) {
    return "When an incoming message contains a machine-readable XRechnung (including "
           "Factur-X/ZUGFeRD),\nthe IMAP keyword \"vemla-xrechnung\" is added automatically.";
  }
  // Any action other than the keyword and a move is worded as a copy.
  return fmt::format(
      "Incoming messages that contain a machine-readable XRechnung (including Factur-X/ZUGFeRD)\n"
      "are {} to the folder {} automatically.",
      action == config::Action::kMove ? "moved" : "copied", folder);
}

}  // namespace

base::Result<std::string> BuildInfoMessage(const base::Time& now, config::Action action,
                                           std::string_view folder) {
  // The Message-ID uses UTC, so it does not depend on the local time zone, while the Date field
  // shows local time. 5 March 2024, 07:08:09 UTC becomes 20240305T070809; two messages built
  // within the same second get the same ID.
  const auto utc = now.UTC().Civil();
  const std::map<std::string, std::string> fields = {
      {"Sender", kInfoSenderAddress},
      {"Date", base::FormatRFC5322(now.Local())},
      {"MessageID",
       fmt::format("<quorbit-user-guide-v1.{:04}{:02}{:02}T{:02}{:02}{:02}@{}>", utc.year,
                   utc.month, utc.day, utc.hour, utc.minute, utc.second, kInfoMessageIDDomain)},
      {"Subject", "XRechnung invoice tagging is active"},
      {"Action", actionText(action, folder)},
      {"Header", kInfoHeader},
      {"Value", kInfoValue},
      {"GuideURL", kGuideURL},
      {"ReadmeURL", kReadmeURL},
  };
  auto text = fillTemplate(kInfoTemplate, fields);
  if (!text) return text.Err();
  std::string message;
  // The template's 20 line ends and the one in the action text each gain a CR, which fits into the
  // 32 spare bytes.
  message.reserve(text->size() + 32);
  for (char c : *text) {
    // Dropping each CR first keeps a CRLF inside a field from becoming CR CR LF.
    if (c == '\r') continue;
    if (c == '\n') message += '\r';
    message += c;
  }
  return message;
}

bool IsInfoMessage(const mime::HeaderSummary& summary) {
  // As the server's search matches: the value contains the mark, in any case.
  return base::AsciiLower(summary.infoMark).find(kInfoValue) != std::string::npos;
}

base::Result<EnsureInfoMessageResult> EnsureInfoMessage(
    const base::Context& ctx, InfoMessageClient& client, std::string_view mailbox, bool apply,
    const logging::Logger& logger, config::Action action, std::string_view folder,
    const std::vector<imapclient::UID>* known) {
  // A null list means the mailbox must be searched; an empty one means a scan found no info
  // message, and goes on to the append without a search.
  auto found = known != nullptr ? base::Result<std::vector<imapclient::UID>>(*known)
                                : client.SearchUIDs(ctx, infoCriteria());
  if (!found) return base::Wrap("search info message", found.Err());
  // Checked before apply, so a dry run also returns the messages that exist.
  if (!found->empty()) {
    logger.Info("startup info message already exists",
                {logging::Int("count", static_cast<int64_t>(found->size()))});
    return EnsureInfoMessageResult{*found, false};
  }
  if (!apply) {
    logger.Info("dry run: would append startup info message");
    return EnsureInfoMessageResult{};
  }
  auto message = BuildInfoMessage(base::Time::Now(), action, folder);
  if (!message) return base::Wrap("build info message", message.Err());
  imapclient::UID appendedUID = 0;
  if (auto err = client.Append(ctx, mailbox, {}, *message, &appendedUID))
    return base::Wrap("append info message", err);
  logger.Info("appended startup info message");
  // The UID the server reported is exact; a search may not see the message
  // yet on servers that show an append late.
  if (appendedUID != 0) return EnsureInfoMessageResult{{appendedUID}, true};
  // The message is stored by now, so an error from here on does not mean that nothing was
  // appended.
  auto appended = client.SearchUIDs(ctx, infoCriteria());
  if (!appended) return base::Wrap("search appended info message", appended.Err());
  return EnsureInfoMessageResult{*appended, true};
}

bool AdvanceStatePastInfoMessage(state::State& state, const std::vector<imapclient::UID>& uids,
                                 const logging::Logger& logger) {
  if (uids.empty()) {
    logger.Warn("appended startup info message but could not find its uid");
    return false;
  }
  // The search may return several info messages; the highest UID stands for the one just appended.
  const imapclient::UID newest = *std::max_element(uids.begin(), uids.end());
  // Only a gap of exactly one is closed: with lastUID 41, a message at 42 moves it to 42. At 45 it
  // stays at 41, because 42 to 44 may be mail not yet processed. The first comparison also rules
  // out a newest of 0 before 1 is subtracted.
  if (state.lastUID < newest && newest - 1 == state.lastUID) {
    state.lastUID = newest;
    logger.Info("advanced state past startup info message", {logging::Uint("uid", newest)});
    return true;
  }
  if (state.lastUID < newest) {
    logger.Info("info message follows new mail, skipped when reached",
                {logging::Uint("uid", newest), logging::Uint("lastUID", state.lastUID)});
    return false;
  }
  logger.Info("info message UID already processed",
              {logging::Uint("uid", newest), logging::Uint("lastUID", state.lastUID)});
  return false;
}

}  // namespace service
