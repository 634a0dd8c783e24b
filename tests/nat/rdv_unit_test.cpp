// The rendezvous codec, its signature checks, the DID rule and the broker
// settings, without a broker.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "pl_rendezvous.h"
#include "pl_signal.h"
#include "rdv_cluster.h"
#include "rdv_util.h"
#include "test_identity.h"

namespace {

using namespace pl::nat;
using Json = nlohmann::json;

// ---- DID ------------------------------------------------------------------------

TEST(RdvDid, OneSubjectTokenOfBoundedLength) {
    // The lengths 23 and 24 sit on either side of the limit. The last case passes its length
    // explicitly: built from the literal alone, the string would end at the NUL and become "a",
    // which has no bad character.
    struct Case {
        std::string did;
        DidCheck want;
    } cases[] = {
        {"D0001", DidCheck::kOk},
        {"a-b_C9", DidCheck::kOk},
        {std::string(23, 'x'), DidCheck::kOk},
        {"", DidCheck::kEmpty},
        {std::string(24, 'x'), DidCheck::kTooLong},
        {"dev.1", DidCheck::kBadChar},  // would be two subject tokens
        {"dev*", DidCheck::kBadChar},   // wildcards would reach other devices
        {">", DidCheck::kBadChar},
        {"a b", DidCheck::kBadChar},
        {"a\tb", DidCheck::kBadChar},
        {"d\xc3\xa9v", DidCheck::kBadChar},
        {std::string("a\0b", 3), DidCheck::kBadChar},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CheckDid(c.did), c.want) << "'" << c.did << "'";
        // Each refused DID also needs a text of its own kind; a result missing from DidCheckText's
        // mapping must not read as "ok".
        if (c.want != DidCheck::kOk) {
            EXPECT_STRNE(DidCheckText(CheckDid(c.did)), "ok");
        }
    }
}

// ---- offer / answer codec ---------------------------------------------------------

TEST(RdvCodec, OfferAndAnswerRoundTrip) {
    // The first pass leaves the fingerprint out, so the decoded one must come back empty; the
    // second sets it and decodes into the same Offer, which must then be updated.
    Offer o;
    ASSERT_TRUE(NewNonce(&o.nonce));
    o.ice = rdvtest::SampleIce("abcd");
    std::string bytes;
    ASSERT_EQ(EncodeOffer(o, &bytes), SignalResult::kOk);
    Offer back;
    ASSERT_EQ(DecodeOffer(bytes, &back), SignalResult::kOk);
    EXPECT_EQ(back.nonce, o.nonce);
    EXPECT_EQ(back.ice.ufrag, o.ice.ufrag);
    EXPECT_EQ(back.ice.pwd, o.ice.pwd);
    EXPECT_EQ(back.ice.candidates, o.ice.candidates);
    EXPECT_TRUE(back.clientFingerprint.empty());

    // In base64, 43 characters hold 258 bits, two more than 32 bytes need, so the two lowest bits
    // of the last character must be zero. Q is 16 (010000) and passes; B is 1 (000001) and is
    // refused in the malformed cases below.
    o.clientFingerprint = std::string(42, 'A') + "Q";
    ASSERT_EQ(EncodeOffer(o, &bytes), SignalResult::kOk);
    ASSERT_EQ(DecodeOffer(bytes, &back), SignalResult::kOk);
    EXPECT_EQ(back.clientFingerprint, o.clientFingerprint);

    Answer a;
    a.did = "D0001";
    // The digest is taken over the encoded offer, not over its fields, so both sides must hash the
    // very bytes that were sent.
    a.offerDigest = Digest(bytes);
    a.ice = rdvtest::SampleIce("wxyz");
    a.ice.candidates.clear();  // no candidate is still an answer (all gathered later)
    std::string ab;
    ASSERT_EQ(EncodeAnswer(a, &ab), SignalResult::kOk);
    Answer aback;
    ASSERT_EQ(DecodeAnswer(ab, &aback), SignalResult::kOk);
    EXPECT_EQ(aback.did, "D0001");
    EXPECT_EQ(aback.offerDigest, a.offerDigest);
    EXPECT_EQ(aback.ice.ufrag, "wxyz");
}

// Starts from an offer that encodes correctly and spoils one thing per case, so the expected
// result can be traced to that change alone.
TEST(RdvCodec, MalformedOffersAreRefusedWithTheirReason) {
    Offer o;
    NewNonce(&o.nonce);
    o.ice = rdvtest::SampleIce("abcd");
    std::string good;
    ASSERT_EQ(EncodeOffer(o, &good), SignalResult::kOk);
    const Json base = Json::parse(good);
    // Both helpers edit a copy of base, so no case inherits the damage of another.
    auto with = [&](const char *key, Json v) {
        Json j = base;
        j[key] = std::move(v);
        return j.dump();
    };
    auto without = [&](const char *key) {
        Json j = base;
        j.erase(key);
        return j.dump();
    };
    // One entry over the limit, with each entry well formed, so that the count is the sole reason
    // to refuse it.
    std::vector<std::string> many(kMaxCandidates + 1, "candidate:1 1 UDP 1 10.0.0.1 1 typ host");
    // A wrong JSON type or key set is kMalformed, while a value of the right type that breaks a
    // rule gets a specific result: ufrag 1234 is malformed, ufrag "abc" is bad credentials.
    // Likewise version "1" is malformed and version 2 is a bad version. The oversize case only
    // appends spaces, which JSON permits after a value, so the size limit has to catch it.
    struct Case {
        const char *name;
        std::string bytes;
        SignalResult want;
    } cases[] = {
        {"truncated", good.substr(0, good.size() / 2), SignalResult::kMalformed},
        {"empty", "", SignalResult::kMalformed},
        {"not an object", "[1,2]", SignalResult::kMalformed},
        {"oversize", good + std::string(kMaxOfferBytes, ' '), SignalResult::kTooLarge},
        {"version 2", with("v", 2), SignalResult::kBadVersion},
        {"version text", with("v", "1"), SignalResult::kMalformed},
        {"no version", without("v"), SignalResult::kMalformed},
        {"unknown key", with("extra", 1), SignalResult::kMalformed},
        {"no nonce", without("nonce"), SignalResult::kMalformed},
        {"short nonce", with("nonce", std::string(62, 'a')), SignalResult::kBadNonce},
        {"upper-case nonce", with("nonce", std::string(64, 'A')), SignalResult::kBadNonce},
        {"ufrag short", with("ufrag", "abc"), SignalResult::kBadCredentials},
        {"ufrag bad char", with("ufrag", "ab:d"), SignalResult::kBadCredentials},
        {"ufrag number", with("ufrag", 1234), SignalResult::kMalformed},
        {"pwd short", with("pwd", std::string(21, 'p')), SignalResult::kBadCredentials},
        {"pwd long", with("pwd", std::string(kMaxPwdLen + 1, 'p')), SignalResult::kBadCredentials},
        {"pwd with space", with("pwd", std::string(22, 'p') + " x"), SignalResult::kBadCredentials},
        {"candidates not a list", with("cand", "candidate:1"), SignalResult::kMalformed},
        {"candidate not text", with("cand", Json::array({1})), SignalResult::kMalformed},
        {"too many candidates", with("cand", many), SignalResult::kTooManyCandidates},
        {"empty candidate", with("cand", Json::array({""})), SignalResult::kBadCandidate},
        {"candidate with newline", with("cand", Json::array({"candidate:1\r\na=x"})),
         SignalResult::kBadCandidate},
        {"candidate too long", with("cand", Json::array({std::string(kMaxCandidateLen + 1, 'c')})),
         SignalResult::kBadCandidate},
        {"fingerprint short", with("fp", std::string(42, 'A')), SignalResult::kBadFingerprint},
        {"fingerprint bad char", with("fp", std::string(42, 'A') + "="),
         SignalResult::kBadFingerprint},
        {"fingerprint last char with low bits", with("fp", std::string(42, 'A') + "B"),
         SignalResult::kBadFingerprint},
    };
    for (const auto &c : cases) {
        Offer out;
        // A marker that must survive: a failed decode may not leave a half-filled offer behind for
        // the caller.
        out.ice.ufrag = "untouched";
        EXPECT_EQ(DecodeOffer(c.bytes, &out), c.want) << c.name;
        EXPECT_EQ(out.ice.ufrag, "untouched") << c.name << ": filled on failure";
    }

    // The encoder holds a caller to the same rules.
    std::string unused;
    // Each check begins again from the good offer o, so an earlier defect cannot mask the one
    // under test.
    Offer bad = o;
    bad.ice.candidates = many;
    EXPECT_EQ(EncodeOffer(bad, &unused), SignalResult::kTooManyCandidates);
    bad = o;
    bad.ice.ufrag = "a b c";
    EXPECT_EQ(EncodeOffer(bad, &unused), SignalResult::kBadCredentials);
    bad = o;
    bad.version = 2;
    EXPECT_EQ(EncodeOffer(bad, &unused), SignalResult::kBadVersion);
    // offerDigest stays unset here, so the DID refusal has to be the one reported even though the
    // answer is otherwise incomplete.
    Answer a;
    a.did = "dev.*";
    a.ice = o.ice;
    EXPECT_EQ(EncodeAnswer(a, &unused), SignalResult::kBadDid);
}

// ---- reply verification --------------------------------------------------------------

struct Key {
    // Owned by the Key and freed in its destructor. A copy would free the same key twice, so pass
    // a Key by reference or pointer.
    EVP_PKEY *pkey = nullptr;
    std::string certDer;
    std::string fp;
    ~Key() { EVP_PKEY_free(pkey); }
};

// Reads the private key and then the certificate from one stream, so the file must hold them in
// that order. The ASSERT macros return from this function alone; a caller carries on after a
// failure unless it checks for one.
void LoadKey(const std::string &path, Key *k) {
    FILE *f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    k->pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(k->pkey, nullptr);
    ASSERT_NE(x, nullptr);
    // With a null pointer, i2d_X509 allocates the buffer itself, and it has to be released with
    // OPENSSL_free.
    unsigned char *der = nullptr;
    int n = i2d_X509(x, &der);
    k->certDer.assign(reinterpret_cast<char *>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_free(x);
    k->fp = CertFingerprint(k->certDer);
}

// Signs without DeviceSigner, so the tests can build replies that the real signer would not
// produce. No digest is named, which leaves the choice to the key type and is what a type such as
// Ed25519 requires.
std::string SignWith(EVP_PKEY *key, const std::string &msg) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    // A null output buffer asks only for the signature's size; the second call does the signing.
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(msg.data()),
                   msg.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(sig.data()), &len,
                   reinterpret_cast<const unsigned char *>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return sig;
}

class RdvVerify : public ::testing::Test {
   protected:
    // Sets up three identities. a and b name the same DID with different keys, so a test can break
    // the pin while the DID stays right; c names another DID, so a test can break the DID while
    // the pin fits. The signer under test is a's.
    void SetUp() override {
        dir_ = rdvtest::TempDir("rdv-unit");
        ASSERT_FALSE(dir_.empty());
        pinA_ = pltest::WriteIdentity(dir_ + "/a.pem", pltest::IdentityParams("D0001"));
        ASSERT_FALSE(pinA_.empty());
        ASSERT_FALSE(
            pltest::WriteIdentity(dir_ + "/b.pem", pltest::IdentityParams("D0001")).empty());
        ASSERT_FALSE(
            pltest::WriteIdentity(dir_ + "/c.pem", pltest::IdentityParams("D0002")).empty());
        LoadKey(dir_ + "/a.pem", &a_);
        LoadKey(dir_ + "/b.pem", &b_);
        LoadKey(dir_ + "/c.pem", &c_);
        SignalResult r;
        std::string err;
        signer_ = DeviceSigner::Load(dir_ + "/a.pem", "D0001", &r, &err);
        ASSERT_TRUE(signer_) << err;
        // The fingerprint must agree with the pin that WriteIdentity returned, since the cases
        // below compare replies against that pin.
        EXPECT_EQ(signer_->Fingerprint(), pinA_);
        offer_ = rdvtest::SampleOffer();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // An answer to offer_ from did, naming digestOf's digest, as bytes.
    std::string AnswerBytes(const std::string &did, const std::string &digestOf) {
        // The DID and the digest are free to be wrong, but the result still encodes, so a bad
        // answer can be signed properly and must be refused for its content.
        Answer a;
        a.did = did;
        a.offerDigest = Digest(digestOf);
        a.ice = rdvtest::SampleIce("devU");
        std::string s;
        EXPECT_EQ(EncodeAnswer(a, &s), SignalResult::kOk);
        return s;
    }
    std::string Envelope(const std::string &answer, const Key &cert, EVP_PKEY *signer) {
        // The signature covers offer_ together with the answer, whatever offer the answer names.
        // Certificate and signing key are separate arguments so that they can be made to disagree.
        return EncodeEnvelope(answer, cert.certDer,
                              SignWith(signer, SignedMessage(offer_, answer)));
    }

    std::string dir_, pinA_, offer_;
    Key a_, b_, c_;
    std::unique_ptr<DeviceSigner> signer_;
};

TEST_F(RdvVerify, OnlyTheAnswerSignedByThePinnedKeyToThisOfferIsTaken) {
    std::string good;
    ASSERT_EQ(signer_->Sign(offer_, rdvtest::SampleIce("devU"), &good), SignalResult::kOk);
    const std::string answer = AnswerBytes("D0001", offer_);
    // Four bytes of magic and two of length, so the answer's bytes start at offset 6. Flipping
    // offset 16 therefore changes the answer and leaves the framing intact.
    const size_t answerAt = 6;  // after "PLS1" and its length
    auto flip = [](std::string s, size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    std::string otherOffer = rdvtest::SampleOffer();
    std::string forOther;
    // A genuine reply from the right device, but to a different offer: it stands for an old reply
    // played back.
    ASSERT_EQ(signer_->Sign(otherOffer, rdvtest::SampleIce("devU"), &forOther), SignalResult::kOk);
    // Each case gets past the other checks as far as it can. The certificate for another DID is
    // paired with its own pin, or the pin check would refuse it first. The answers naming another
    // offer or DID carry valid signatures, so only the comparison of their fields can catch them.
    // The oversize reply lacks the magic as well, yet must be reported as too large, so size is
    // judged first.
    struct Case {
        const char *name;
        std::string reply;
        std::string pin;
        SignalResult want;
    } cases[] = {
        {"good", good, pinA_, SignalResult::kOk},
        {"good, built by hand", Envelope(answer, a_, a_.pkey), pinA_, SignalResult::kOk},
        {"signed by another key", Envelope(answer, a_, b_.pkey), pinA_,
         SignalResult::kBadSignature},
        {"certificate not the pinned key", Envelope(answer, b_, b_.pkey), pinA_,
         SignalResult::kPinMismatch},
        {"certificate for another DID", Envelope(answer, c_, c_.pkey), c_.fp,
         SignalResult::kCertWrongDid},
        {"signed for another offer", forOther, pinA_, SignalResult::kBadSignature},
        {"answer naming another offer", Envelope(AnswerBytes("D0001", otherOffer), a_, a_.pkey),
         pinA_, SignalResult::kWrongOffer},
        {"answer naming another DID", Envelope(AnswerBytes("D0009", offer_), a_, a_.pkey), pinA_,
         SignalResult::kDidMismatch},
        {"tampered answer bytes", flip(good, answerAt + 10), pinA_, SignalResult::kBadSignature},
        {"tampered signature", flip(good, good.size() - 1), pinA_, SignalResult::kBadSignature},
        {"truncated", good.substr(0, good.size() - 1), pinA_, SignalResult::kMalformed},
        {"trailing byte", good + "x", pinA_, SignalResult::kMalformed},
        {"no magic", "PLS2" + good.substr(4), pinA_, SignalResult::kMalformed},
        {"certificate garbage", EncodeEnvelope(answer, "not a certificate", "sig"), pinA_,
         SignalResult::kBadCertificate},
        {"signed garbage answer", Envelope("{\"v\":1,", a_, a_.pkey), pinA_,
         SignalResult::kMalformed},
        {"oversize", std::string(kMaxReplyBytes + 1, 'P'), pinA_, SignalResult::kTooLarge},
        {"pin malformed", good, "short", SignalResult::kPinMismatch},
    };
    for (const auto &c : cases) {
        Answer out;
        out.did = "untouched";
        EXPECT_EQ(VerifyReply(c.reply, offer_, "D0001", c.pin, &out), c.want) << c.name;
        // On success the fields are checked against what was signed; on failure the marker set
        // above must still be there.
        if (c.want == SignalResult::kOk) {
            EXPECT_EQ(out.did, "D0001");
            EXPECT_EQ(out.ice.ufrag, "devU");
            EXPECT_EQ(out.offerDigest, Digest(offer_));
        } else {
            EXPECT_EQ(out.did, "untouched") << c.name << ": filled on failure";
        }
    }
    // A different DID asked for: the certificate names D0001 only.
    Answer out;
    // The pin still fits here, so the refusal comes from the DID that was asked for.
    EXPECT_EQ(VerifyReply(good, offer_, "D0002", pinA_, &out), SignalResult::kCertWrongDid);
}

TEST_F(RdvVerify, RefusalEndsTheWaitWithItsReason) {
    // Receives the reason through VerifyReply's last argument, which the other tests leave out.
    RefusalReason why{};
    Answer out;
    // A refusal is built from its reason alone, without key or offer, so it has its own result,
    // kRefused, and no answer to read.
    EXPECT_EQ(VerifyReply(EncodeRefusal(RefusalReason::kBusy), offer_, "D0001", pinA_, &out, &why),
              SignalResult::kRefused);
    EXPECT_EQ(why, RefusalReason::kBusy);
    // The device's helper refuses what does not decode.
    EXPECT_EQ(rdvtest::AnswerOffer(*signer_, "{}"), EncodeRefusal(RefusalReason::kBadOffer));
}

TEST_F(RdvVerify, SignerLoadsOnlyAPrivateIdentityNamingItsDevice) {
    // Sound in everything but its mode, which others may read.
    const std::string open = dir_ + "/open.pem";
    pltest::WriteIdentity(open, pltest::IdentityParams("D0001", {}, 0644));
    // A key with another key's certificate.
    std::string mixed = dir_ + "/mixed.pem";
    {
        // Joins a's private key to b's certificate. Both identities name D0001, so the DID check
        // has nothing to object to and only the comparison of key and certificate can fail.
        std::ifstream ka(dir_ + "/a.pem"), kb(dir_ + "/b.pem");
        std::string ta((std::istreambuf_iterator<char>(ka)), {}),
            tb((std::istreambuf_iterator<char>(kb)), {});
        // The temporary stream closes at the end of the statement, so the text is on file before
        // Load reads it. The mode is then set to 0600, or the mode check would refuse the file
        // first.
        std::ofstream(mixed) << ta.substr(0, ta.find("-----BEGIN CERTIFICATE"))
                             << tb.substr(tb.find("-----BEGIN CERTIFICATE"));
        ::chmod(mixed.c_str(), 0600);
    }
    // Four of the cases share kNoIdentity, so the words expected in the error show which check
    // refused the file.
    struct Case {
        const char *name;
        std::string path, did;
        SignalResult want;
        const char *says;
    } cases[] = {
        {"missing", dir_ + "/none.pem", "D0001", SignalResult::kNoIdentity, "missing"},
        {"mode 0644", open, "D0001", SignalResult::kNoIdentity, "0600"},
        {"another device's", dir_ + "/c.pem", "D0001", SignalResult::kNoIdentity, "D0001"},
        {"key and certificate apart", mixed, "D0001", SignalResult::kNoIdentity, "matching"},
        {"bad DID", dir_ + "/a.pem", "D0001.x", SignalResult::kBadDid, "character"},
    };
    for (const auto &c : cases) {
        // Starts as kOk so that Load has to set the result itself when it returns null.
        SignalResult r = SignalResult::kOk;
        std::string err;
        EXPECT_EQ(DeviceSigner::Load(c.path, c.did, &r, &err), nullptr) << c.name;
        EXPECT_EQ(r, c.want) << c.name;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << err;
    }
}

// ---- broker settings ------------------------------------------------------------------

class RdvSettings : public ::testing::Test {
   protected:
    // The certificate here merely has the PEM shape. The good file below loads with it, so reading
    // the settings does not depend on a usable CA certificate.
    void SetUp() override {
        dir_ = rdvtest::TempDir("rdv-cfg");
        Write("ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
        Write("good.creds", "# who\nuser = dev-D0001\npassword = s3cret!\n");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The default mode is 0600 because credentials open to the group or others are refused; a case
    // about modes passes its own.
    std::string Write(const std::string &name, const std::string &text, unsigned mode = 0600) {
        std::string p = dir_ + "/" + name;
        std::ofstream(p) << text;
        ::chmod(p.c_str(), mode);
        return p;
    }
    // Gives a complete settings text whose one variable part is the credentials file. extra adds
    // lines at the end, such as an unknown key.
    std::string Settings(const std::string &creds, const std::string &extra = "") {
        return "broker_url = tls://127.0.0.1:4222, tls://nats2.example:4223\nbroker_ca = " + dir_ +
               "/ca.pem\nbroker_credentials = " + dir_ + "/" + creds + "\n" + extra;
    }
    std::string dir_;
};

// Also covers what the parser must tolerate: a comment line, a blank line and the space after the
// comma between URLs.
TEST_F(RdvSettings, GoodFileParses) {
    BrokerConfig cfg;
    std::string err;
    ASSERT_TRUE(
        LoadBrokerConfigFile(Write("b.conf", "# broker\n\n" + Settings("good.creds")), &cfg, &err))
        << err;
    EXPECT_EQ(cfg.servers,
              (std::vector<std::string>{"tls://127.0.0.1:4222", "tls://nats2.example:4223"}));
    EXPECT_EQ(cfg.credentials.user, "dev-D0001");
    EXPECT_EQ(cfg.credentials.password, "s3cret!");
    EXPECT_TRUE(BrokerSettings::Knows("broker_ca"));
    // A key has to match as a whole; the beginning of a known one does not count.
    EXPECT_FALSE(BrokerSettings::Knows("broker"));
}

TEST_F(RdvSettings, BadSettingsAreRefusedNamingTheProblem) {
    // Each of these files has a single defect. The two open ones are complete otherwise, so their
    // mode alone is at fault.
    Write("open.creds", "user = u\npassword = p\n", 0644);
    Write("group.creds", "user = u\npassword = p\n", 0640);
    Write("nopw.creds", "user = u\n");
    Write("odd.creds", "user = u\npassword = p\ntoken = t\n");
    Write("baduser.creds", "user = u.v\npassword = p\n");
    Write("spacepw.creds", "user = u\npassword = two words\n");
    // The URL cases hold just that one line, so a bad URL must be reported ahead of the missing CA
    // and credentials. In the "no CA" case the credentials path x need not exist, as the missing
    // CA comes first. "CA not PEM" points at the credentials file: present and readable, but no
    // certificate. The last case expects ":1:", the number of the offending line.
    struct Case {
        const char *name;
        std::string text;
        const char *says;
    } cases[] = {
        {"credentials mode 0644", Settings("open.creds"), "group or others"},
        {"credentials mode 0640", Settings("group.creds"), "group or others"},
        {"credentials missing", Settings("none.creds"), "missing"},
        {"credentials without password", Settings("nopw.creds"), "both user and password"},
        {"credentials unknown key", Settings("odd.creds"), "unknown key 'token'"},
        {"credentials bad user", Settings("baduser.creds"), "user:"},
        {"credentials password with space", Settings("spacepw.creds"), "password:"},
        {"unknown key", Settings("good.creds", "broker_token = x\n"), "unknown key 'broker_token'"},
        {"plain URL", "broker_url = nats://127.0.0.1:4222\n", "not tls://host:port"},
        {"URL without port", "broker_url = tls://host\n", "not tls://host:port"},
        {"URL port 0", "broker_url = tls://host:0\n", "not tls://host:port"},
        {"URL empty item", "broker_url = tls://a:1,,tls://b:2\n", "not tls://host:port"},
        {"no URL", "broker_ca = " + dir_ + "/ca.pem\n", "broker_url is missing"},
        {"no CA", "broker_url = tls://a:1\nbroker_credentials = x\n", "broker_ca is missing"},
        {"CA not PEM",
         "broker_url = tls://a:1\nbroker_ca = " + dir_ +
             "/good.creds\nbroker_credentials = " + dir_ + "/good.creds\n",
         "PEM"},
        {"no credentials", "broker_url = tls://a:1\nbroker_ca = " + dir_ + "/ca.pem\n",
         "broker_credentials is missing"},
        {"not key = value", "broker_url\n", ":1: expected"},
    };
    for (const auto &c : cases) {
        BrokerConfig cfg;
        std::string err;
        // The cases reuse one file name; opening it for writing truncates it, so nothing of the
        // previous text remains.
        EXPECT_FALSE(LoadBrokerConfigFile(Write("b.conf", c.text), &cfg, &err)) << c.name;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << err;
    }
    BrokerConfig cfg;
    std::string err;
    EXPECT_FALSE(LoadBrokerConfigFile(dir_ + "/absent.conf", &cfg, &err));
    // The error must name the file, so that a user can tell which path was wrong.
    EXPECT_NE(err.find("absent.conf"), std::string::npos) << err;
}

}  // namespace
