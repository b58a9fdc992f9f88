#pragma once

#include <string>

namespace oauthtest {

// An RSA key and a self-signed certificate for it, in files of a temporary
// directory that lives as long as the test program.
struct KeyFiles {
  std::string keyPEM;              // PKCS#8
  std::string keyFile;             // the same key, PKCS#8
  std::string traditionalKeyFile;  // the same key, -----BEGIN RSA PRIVATE KEY-----
  std::string encryptedKeyFile;    // the same key under a passphrase
  std::string certFile;
};

// Two different key pairs, made on first use.
const KeyFiles& FirstKeys();
const KeyFiles& SecondKeys();

// An EC key (PKCS#8 PEM), which cannot sign RS256.
std::string ECKeyPEM();

// Whether `signature` is an RS256 signature of `input` by the key of the
// certificate file.
bool VerifiedBy(const std::string& certFile, const std::string& input,
                const std::string& signature);

// `text` written to a new file of the shared temporary directory.
std::string WriteTempFile(const std::string& name, const std::string& text);

}  // namespace oauthtest
