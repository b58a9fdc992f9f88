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
  Config config() {
    Config cfg;
    cfg.Host = server_.host();
    cfg.Port = server_.port();
    cfg.Username = "user";
    cfg.Password = "secret";
    cfg.InsecurePlaintext = true;
    cfg.DebugWriter = &transcript_;
    return cfg;
  }

  // Starts the script and dials; the script begins after the greeting.
  Client dial() {
    server_.Start();
    auto client = Client::Dial(ctx_, config());
    EXPECT_TRUE(client.ok()) << client.error();
    return std::move(client.value());
  }

  void expectScriptDone() { EXPECT_THAT(server_.Finish(), ::testing::IsEmpty()); }

  testsupport::ScriptedServer server_;
  base::StringWriter transcript_;
  base::Context ctx_ = base::Background();
};

}  // namespace imapclient
