#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "imapclient/client.h"
#include "imapclient/trunc_writer.h"
#include "oauth/token_keeper.h"

namespace session {

// A connection of a one-shot command together with the transcript sink it
// writes to, which must live as long as the connection.
struct MailboxConnection {
  std::unique_ptr<imapclient::TruncWriter> transcript;  // only with the imap debug channel
  imapclient::Client client;
};

// The client settings for `mailbox`; with `debugIMAP` the transcript goes
// through a sink of its own over standard error, kept in `transcript`, its
// lines marked with the mailbox when several are configured. An empty
// `mailbox`: a connection that serves them all and reconnects to none.
// `tokens`: sign in with its access token; none: with the password.
imapclient::Config IMAPConfigFor(const config::Config& cfg, const std::string& mailbox,
                                 bool debugIMAP, bool exposeCredentials,
                                 std::unique_ptr<imapclient::TruncWriter>& transcript,
                                 const std::shared_ptr<oauth::TokenKeeper>& tokens);

// Dials, signs in and selects `mailbox` (without CONDSTORE). Errors:
// "dial: ", "login: " and "select <mailbox>: " before the cause; the
// connection is closed on failure.
base::Result<MailboxConnection> ConnectMailbox(const base::Context& ctx, const config::Config& cfg,
                                               const std::string& mailbox, bool debugIMAP,
                                               bool exposeCredentials,
                                               const std::shared_ptr<oauth::TokenKeeper>& tokens);

}  // namespace session
