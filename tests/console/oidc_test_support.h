#pragma once
// What the sign-in tests need of an identity provider: RSA keys made here, tokens signed with
// them, and a loopback HTTPS stand-in for the provider's discovery document and key set (no
// real provider can run here). The stand-in's certificate is made once per test program and
// trusted through SORBEL_CA_CERT before the first request, since the agent reads its trust
// roots when it is built.

// Debian builds cpp-httplib as a shared library: link PkgConfig::HTTPLIB, whose compile flags
// the header's class layouts depend on.
#include <httplib.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/base64_text.h"
#include "engine/records/forms/identity_forms.h"

namespace sorbel::oidc_testing {

using Json = nlohmann::ordered_json;

struct OidcPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using OidcPkey = std::unique_ptr<EVP_PKEY, OidcPkeyFree>;

inline std::string oidc_b64(std::string_view bytes) { return encode_base64url(bytes); }

inline std::string oidc_bn_param_b64(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return oidc_b64(bytes);
}

// An RSA signing key of the test provider.
class OidcTestKey {
 public:
  explicit OidcTestKey(std::string kid) : kid_(std::move(kid)), key_(EVP_RSA_gen(2048)) {}

  const std::string& kid() const { return kid_; }
  EVP_PKEY* pkey() const { return key_.get(); }

  // The public half as the provider's key set lists it.
  Jwk jwk(std::optional<std::string> alg = std::string("RS256")) const {
    Jwk k;
    k.kid = kid_;
    k.alg = std::move(alg);
    k.kty = "RSA";
    k.n = oidc_bn_param_b64(key_.get(), OSSL_PKEY_PARAM_RSA_N);
    k.e = oidc_bn_param_b64(key_.get(), OSSL_PKEY_PARAM_RSA_E);
    return k;
  }

  std::string sign_rs256(std::string_view text) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_.get());
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()),
                   text.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(md);
    sig.resize(len);
    return sig;
  }

 private:
  std::string kid_;
  OidcPkey key_;
};

// Two keys for the whole program: RSA key generation is the slow part of these tests.
inline const OidcTestKey& oidc_key_a() {
  static const OidcTestKey key("key-a");
  return key;
}
inline const OidcTestKey& oidc_key_b() {
  static const OidcTestKey key("key-b");
  return key;
}

// A compact JWS over the header and claims, signed RS256 with `key`.
inline std::string oidc_signed_token(const Json& header, const Json& claims,
                                     const OidcTestKey& key) {
  std::string signed_text = oidc_b64(header.dump()) + "." + oidc_b64(claims.dump());
  return signed_text + "." + oidc_b64(key.sign_rs256(signed_text));
}

// The same with an HMAC-SHA256 signature: what an attacker makes with a key set's public text.
inline std::string oidc_hmac_token(const Json& header, const Json& claims,
                                   std::string_view secret) {
  std::string signed_text = oidc_b64(header.dump()) + "." + oidc_b64(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &len);
  return signed_text + "." + oidc_b64(std::string_view(reinterpret_cast<char*>(mac), len));
}

inline Json oidc_key_set_json(const std::vector<Jwk>& keys) {
  return Json{{"keys", jwks_keys_to_value(keys)}};
}

// A self-signed certificate for 127.0.0.1, written with its key into a folder of the program's
// own, and trusted by every agent built after the first call.
class OidcTestCertificate {
 public:
  static const OidcTestCertificate& get() {
    static const OidcTestCertificate made;
    return made;
  }
  const std::string& cert_path() const { return cert_path_; }
  const std::string& key_path() const { return key_path_; }
  ~OidcTestCertificate() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  OidcTestCertificate() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sorbel-oidc-cert-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    cert_path_ = (dir_ / "cert.pem").string();
    key_path_ = (dir_ / "key.pem").string();
    OidcPkey key(EVP_RSA_gen(2048));
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key.get(), EVP_sha256());
    FILE* c = std::fopen(cert_path_.c_str(), "w");
    PEM_write_X509(c, cert);
    std::fclose(c);
    FILE* k = std::fopen(key_path_.c_str(), "w");
    PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(k);
    X509_free(cert);
    ::setenv("SORBEL_CA_CERT", cert_path_.c_str(), 1);
  }
  std::filesystem::path dir_;
  std::string cert_path_;
  std::string key_path_;
};

// The provider stand-in: answers GET /.well-known/openid-configuration and GET /jwks with what
// the test set, with the status it set, and counts the requests per path.
class OidcFakeProvider {
 public:
  OidcFakeProvider()
      : server_(OidcTestCertificate::get().cert_path().c_str(),
                OidcTestCertificate::get().key_path().c_str()) {
    auto answer = [this](const std::string& path, httplib::Response& res) {
      std::lock_guard<std::mutex> hold(mutex_);
      ++requests_[path];
      const Reply& r = replies_[path];
      res.status = r.status;
      if (!r.location.empty()) res.set_header("Location", r.location);
      res.set_content(r.body, "application/json");
    };
    server_.Get("/.well-known/openid-configuration",
                [answer](const httplib::Request& req, httplib::Response& res) { answer(req.path, res); });
    server_.Get("/jwks",
                [answer](const httplib::Request& req, httplib::Response& res) { answer(req.path, res); });
    // The agent keeps connections open; one request per connection lets stop() end at once
    // instead of waiting out the keep-alive.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost and leave the thread serving.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~OidcFakeProvider() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string jwks_url() const { return base_url() + "/jwks"; }

  void set(const std::string& path, int status, std::string body, std::string location = {}) {
    std::lock_guard<std::mutex> hold(mutex_);
    replies_[path] = Reply{status, std::move(body), std::move(location)};
  }
  // A discovery document naming this server's own endpoints and `issuer`.
  void set_discovery(const std::string& issuer, std::string jwks_uri = {}) {
    Json doc{{"issuer", issuer},
             {"authorization_endpoint", base_url() + "/authorize"},
             {"token_endpoint", base_url() + "/token"},
             {"jwks_uri", jwks_uri.empty() ? jwks_url() : jwks_uri},
             {"response_types_supported", Json::array({"code"})}};
    set("/.well-known/openid-configuration", 200, doc.dump());
  }
  int requests(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_[path];
  }

 private:
  struct Reply {
    int status = 404;
    std::string body;
    std::string location;
  };
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> requests_;
};

}  // namespace sorbel::oidc_testing
