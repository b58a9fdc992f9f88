/*
 * Builds the IMAP client's settings from the configuration and uses them to open a signed-in
 * connection with a mailbox selected. ConnectMailbox dials, logs in and selects in that order and
 * stops at the first failure, closing a connection that was already open. The optional transcript
 * is handed back through a reference, because the settings hold only a raw pointer to it.
 */
#include "session/connect_mailbox.h"

#include "base/ignore.h"
#include "base/writer.h"
#include "session/sign_in.h"

namespace session {

imapclient::Config IMAPConfigFor(const config::Config& cfg, const std::string& mailbox,
                                 bool debugIMAP, bool exposeCredentials,
                                 std::unique_ptr<imapclient::TruncWriter>& transcript,
                                 const std::shared_ptr<oauth::TokenKeeper>& tokens) {
  imapclient::Config imapCfg;
  imapCfg.host = cfg.imap.host;
  imapCfg.port = static_cast<int>(cfg.imap.port);
  imapCfg.username = cfg.imap.username;
  imapCfg.password = cfg.imap.password;
  imapCfg.tls = cfg.imap.tls;
  imapCfg.insecurePlaintext = cfg.imap.insecurePlaintext;
  imapCfg.mailbox = mailbox;
  imapCfg.exposeCredentials = exposeCredentials;
  UseTokens(imapCfg, cfg, tokens);
  if (debugIMAP) {
    // Connections of several mailboxes write to the same standard error.
    std::string prefix;
    if (!mailbox.empty() && cfg.imap.mailboxes.size() > 1) prefix = "[" + mailbox + "] ";
    transcript = imapclient::NewTruncWriter(base::Stderr(), 3, std::move(prefix));
    // A bare pointer: the caller must keep transcript alive for as long as the client may write to
    // it.
    imapCfg.debugWriter = transcript.get();
  }
  return imapCfg;
}

base::Result<MailboxConnection> ConnectMailbox(const base::Context& ctx, const config::Config& cfg,
                                               const std::string& mailbox, bool debugIMAP,
                                               bool exposeCredentials,
                                               const std::shared_ptr<oauth::TokenKeeper>& tokens) {
  std::unique_ptr<imapclient::TruncWriter> transcript;
  auto dialed = imapclient::Client::Dial(
      ctx, IMAPConfigFor(cfg, mailbox, debugIMAP, exposeCredentials, transcript, tokens));
  if (!dialed) return base::Wrap("dial", dialed.Err());
  // Moving the unique_ptr leaves the writer at the same address, so the client's pointer stays
  // good. Members are destroyed in reverse order, so the client goes before the writer it uses.
  MailboxConnection mc{std::move(transcript), std::move(*dialed)};
  if (auto err = mc.client.SignIn(ctx)) {
    base::Ignore(mc.client.Close(),
                 "the login's error is the one reported; the connection is given up either way");
    return base::Wrap("login", err);
  }
  if (auto selected = mc.client.Select(ctx, mailbox, false); !selected) {
    base::Ignore(mc.client.Close(),
                 "the select's error is the one reported; the connection is given up either way");
    return base::Wrapf(selected.Err(), "select {}", mailbox);
  }
  return mc;
}

}  // namespace session
