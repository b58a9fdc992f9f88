#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace oauth {

// Base64url without padding (RFC 7515, section 2), the encoding of every
// part of a JWT.
std::string Base64URL(std::string_view data);
// The inverse; padding is not accepted.
base::Result<std::string> DecodeBase64URL(std::string_view text);

// Checks that `pem` holds an RSA private key (PKCS#8 or the traditional RSA
// form) that can be used without a passphrase. The error never quotes the key.
base::Error CheckPrivateKey(std::string_view pem);

// The text of the PEM private key file at `path`, checked as CheckPrivateKey
// does.
base::Result<std::string> ReadPrivateKeyFile(const std::string& path);

// `header` and `claims` (JSON text) signed with RS256 (RSASSA-PKCS1-v1_5
// with SHA-256) by the RSA key `keyPEM`: the compact JWT
// "header.claims.signature".
base::Result<std::string> SignJWT(std::string_view header, std::string_view claims,
                                  std::string_view keyPEM);

// The x5t#S256 thumbprint of the first certificate of the PEM file at `path`:
// base64url of the SHA-256 of its DER encoding.
base::Result<std::string> CertificateThumbprint(const std::string& path);

// Fails unless `keyPEM` is the private key of the certificate in the PEM
// file `certificatePath`.
base::Error CheckKeyMatchesCertificate(std::string_view keyPEM, const std::string& certificatePath);

}  // namespace oauth
