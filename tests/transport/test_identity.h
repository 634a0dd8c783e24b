// Device identities for tests, made with libcrypto alone (independent of
// the transport's own code): an Ed25519 key and a self-signed certificate in
// one PEM file, the layout P2PTunnelServer --new-identity writes.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace pltest {

struct IdentityParams {
    IdentityParams(std::string cn_, std::vector<std::string> dns_ = {}, mode_t mode_ = 0600)
        : cn(std::move(cn_)), dns(std::move(dns_)), mode(mode_) {}
    std::string cn;                // subject CN (the DID)
    std::vector<std::string> dns;  // subject alternative names (DNS), may be empty
    mode_t mode;
};

// Writes a fresh identity to path (replacing any file there) and returns
// its fingerprint: base64url, no padding, of SHA-256 over the DER
// SubjectPublicKeyInfo. Empty on failure.
std::string WriteIdentity(const std::string &path, const IdentityParams &params);

// Key and certificate as PEM text, for a test's own TLS peer.
struct IdentityPem {
    std::string key, cert, fingerprint;
};
IdentityPem MakeIdentity(const IdentityParams &params);

}  // namespace pltest
