// The device identity: one PEM file holding the device's private key
// (PKCS#8) followed by its self-signed certificate, whose subject CN is the
// DID. Agents pin the device by the fingerprint of its public key. An
// agent's identity (its client key) is the same kind of file, whose CN
// names the agent rather than a device; devices list its fingerprint.
// Both programs compile this file (it needs nothing of either's config).
//
// Fingerprint: SHA-256 over the DER SubjectPublicKeyInfo of the key,
// base64url without padding (43 characters). The transport computes the
// same value on the certificate a device presents; the two must agree.
#pragma once

#include <string>

namespace qxsrv {

// The subject CN of an agent's identity.
inline constexpr const char *kClientIdentityName = "P2PTunnelAgent client";

// Creates a new identity for did (or an agent's name) at path: a fresh
// Ed25519 key (ECDSA P-256 where Ed25519 is unavailable) and a self-signed
// X.509 v3 certificate, CN = did, valid for 100 years, random serial. The file is created with
// O_CREAT|O_EXCL and mode 0600, so an existing file is never overwritten.
// On success *fingerprint is the key's fingerprint.
bool NewIdentity(const std::string &path, const std::string &did, std::string *fingerprint,
                 std::string *err);

// Reads the identity at path and checks it as the server needs it before it
// starts: the file exists and is not accessible to group or others, holds
// a private key and a certificate of that key, and the certificate names
// did (any name when did is empty: an agent's identity). On success
// *fingerprint is the key's fingerprint.
bool LoadIdentity(const std::string &path, const std::string &did, std::string *fingerprint,
                  std::string *err);

// The identity rules of a device's configuration: with TLS on an identity
// must be configured and pass LoadIdentity; with TLS off none is needed.
// *fingerprint is empty when TLS is off.
bool CheckIdentity(bool tlsOff, const std::string &identity, const std::string &did,
                   std::string *fingerprint, std::string *err);

}  // namespace qxsrv
