#pragma once

#include <string>

#include "base/writer.h"

namespace imapclient {

// Connection settings; the client keeps its own copy.
struct Config {
  std::string Host;  // an IPv6 literal comes with its brackets
  int Port = 0;
  std::string Username;  // sent by Login and Reconnect
  std::string Password;
  bool TLS = false;                     // TLS from the first byte
  bool InsecurePlaintext = false;       // no TLS at all; wins over TLS
  std::string Mailbox;                  // what Reconnect selects again; empty means none
  base::Writer* DebugWriter = nullptr;  // receives the transcript; not owned
  bool ExposeCredentials = false;       // the transcript shows LOGIN and AUTHENTICATE unmasked
};

}  // namespace imapclient
