#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "base/context.h"
#include "base/writer.h"
#include "error_printer.h"
#include "imapclient/client.h"
#include "scripted_server.h"

namespace imapclient {

// A scripted server, a transcript and a client dialled in plain text.
class FakeServerTest : public ::testing::Test {
 protected:
  Config ServerConfig() {
    Config cfg;
    cfg.host = server_.Host();
    cfg.port = server_.Port();
    cfg.username = "user";
    cfg.password = "secret";
    cfg.insecurePlaintext = true;
    cfg.debugWriter = &transcript_;
    return cfg;
  }

  // Starts the script and dials; the script begins after the greeting.
  Client Dial() {
    server_.Start();
    auto client = Client::Dial(ctx_, ServerConfig());
    EXPECT_TRUE(client.Ok()) << client.Err();
    return std::move(client.Value());
  }

  void ExpectScriptDone() { EXPECT_THAT(server_.Finish(), ::testing::IsEmpty()); }

  testsupport::ScriptedServer server_;
  base::StringWriter transcript_;
  base::Context ctx_ = base::Background();
};

}  // namespace imapclient
