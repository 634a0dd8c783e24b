// The device identity: one PEM file holding the device's private key
// (PKCS#8) followed by its self-signed certificate, whose subject CN is the
// DID. Agents pin the device by the fingerprint of its public key.
//
// Fingerprint: SHA-256 over the DER SubjectPublicKeyInfo of the key,
// base64url without padding (43 characters). The transport computes the
// same value on the certificate a device presents; the two must agree.
#pragma once

#include <string>

namespace qxsrv {

struct Config;

// Creates a new identity for did at path: a fresh Ed25519 key (ECDSA P-256
// where Ed25519 is unavailable) and a self-signed X.509 v3 certificate,
// CN = did, valid for 100 years, random serial. The file is created with
// O_CREAT|O_EXCL and mode 0600, so an existing file is never overwritten.
// On success *fingerprint is the key's fingerprint.
bool NewIdentity(const std::string &path, const std::string &did, std::string *fingerprint,
                 std::string *err);

// Reads the identity at path and checks it as the server needs it before it
// starts: the file exists and is not accessible to group or others, holds
// a private key and a certificate of that key, and the certificate names
// did. On success *fingerprint is the key's fingerprint.
bool LoadIdentity(const std::string &path, const std::string &did, std::string *fingerprint,
                  std::string *err);

// The identity rules of a loaded configuration: with TLS on an identity
// must be configured and pass LoadIdentity; with TLS off none is needed.
// *fingerprint is empty when TLS is off.
bool CheckIdentity(const Config &cfg, std::string *fingerprint, std::string *err);

}  // namespace qxsrv
