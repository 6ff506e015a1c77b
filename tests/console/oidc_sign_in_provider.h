#pragma once
// A stand-in identity provider for the whole authorization code flow (no real provider can run
// here): discovery, key set, an authorize page that sends the browser back to the redirect URI
// with a code, and a token endpoint that checks the code and PKCE and signs ID tokens with the
// test key. It remembers the raw authorize query and the raw token form, so tests compare them
// as exact text.

#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "console/identity/tokens.h"
#include "engine/base/sha256.h"
#include "tests/console/oidc_test_support.h"

namespace sorbel::oidc_testing {

inline std::string b64url_sha256(const std::string& text) {
  Sha256Digest d = sha256_digest(text);
  return oidc_b64(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

inline std::string query_value(const std::string& query, const std::string& name) {
  std::smatch m;
  std::regex re("(?:^|[?&])" + name + "=([^&]*)");
  return std::regex_search(query, m, re) ? m[1].str() : std::string();
}

// The provider stand-in for the whole code flow. It remembers what the authorize page was
// asked (the raw query) and what the token endpoint received (the raw form), and mints the ID
// token from the authorize request's nonce unless a test says otherwise.
class SignInProvider {
 public:
  SignInProvider()
      : server_(OidcTestCertificate::get().cert_path().c_str(),
                OidcTestCertificate::get().key_path().c_str()) {
    server_.Get("/.well-known/openid-configuration", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> hold(mu_);
      ++discoveries_;
      Json doc{{"issuer", base_url()},
               {"authorization_endpoint", base_url() + authorize_path_},
               {"token_endpoint", base_url() + "/token"},
               {"jwks_uri", base_url() + "/jwks"}};
      res.set_content(doc.dump(), "application/json");
    });
    server_.Get("/jwks", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(oidc_key_set_json({oidc_key_a().jwk()}).dump(), "application/json");
    });
    // What a person's browser meets at the provider: after the (skipped) login form it is sent
    // back to the redirect URI with a code and the state.
    server_.Get("/authorize", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> hold(mu_);
      std::string target = req.target;
      authorize_query_ = target.substr(target.find('?') + 1);
      code_ = "code-" + std::to_string(++codes_issued_);
      std::string redirect = query_value(authorize_query_, "redirect_uri");
      res.status = 302;
      res.set_header("Location", httplib::detail::decode_url(redirect, false) + "?code=" + code_ +
                                     "&state=" + query_value(authorize_query_, "state"));
    });
    server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> hold(mu_);
      token_form_ = req.body;
      ++token_requests_;
      if (token_answer_set_) {
        res.status = token_status_;
        res.set_content(token_body_, "application/json");
        return;
      }
      std::string verifier = query_value(req.body, "code_verifier");
      if (query_value(req.body, "code") != code_ ||
          b64url_sha256(verifier) != query_value(authorize_query_, "code_challenge")) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant"})", "application/json");
        return;
      }
      Json claims{{"iss", base_url()}, {"aud", "console-client"}, {"sub", "u123"},
                  {"nonce", query_value(authorize_query_, "nonce")},
                  {"exp", unix_now() + 300}, {"name", "Jane Doe"},
                  {"groups", Json::array({"dev", "ops"})}};
      Json header{{"alg", "RS256"}, {"kid", "key-a"}};
      if (alter_token_) alter_token_(header, claims);
      std::string token = header["alg"] == "RS256"
                              ? oidc_signed_token(header, claims, oidc_key_a())
                              : oidc_hmac_token(header, claims, "shared");
      res.set_content(Json{{"access_token", "at"}, {"id_token", token}}.dump(), "application/json");
    });
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SignInProvider() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // What the browser does with the login answer's Location: follows it to the provider and
  // returns where the provider sends it back (the callback URL with code and state).
  std::string browse_to(const std::string& location) {
    httplib::SSLClient client("127.0.0.1", port_);
    client.set_ca_cert_path(OidcTestCertificate::get().cert_path().c_str());
    auto res = client.Get(location.substr(base_url().size()));
    if (!res || res->status != 302) return {};
    return res->get_header_value("Location");
  }

  void set_authorize_path(std::string path) {
    std::lock_guard<std::mutex> hold(mu_);
    authorize_path_ = std::move(path);
  }
  void set_token_answer(int status, std::string body) {
    std::lock_guard<std::mutex> hold(mu_);
    token_answer_set_ = true;
    token_status_ = status;
    token_body_ = std::move(body);
  }
  void set_token_change(std::function<void(Json&, Json&)> change) {
    std::lock_guard<std::mutex> hold(mu_);
    alter_token_ = std::move(change);
  }
  std::string authorize_query() {
    std::lock_guard<std::mutex> hold(mu_);
    return authorize_query_;
  }
  std::string token_form() {
    std::lock_guard<std::mutex> hold(mu_);
    return token_form_;
  }
  int token_requests() {
    std::lock_guard<std::mutex> hold(mu_);
    return token_requests_;
  }
  int discoveries() {
    std::lock_guard<std::mutex> hold(mu_);
    return discoveries_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string authorize_path_ = "/authorize";
  std::string authorize_query_;
  std::string code_;
  int codes_issued_ = 0;
  std::string token_form_;
  int token_requests_ = 0;
  bool token_answer_set_ = false;  // answer as set instead of minting a token
  int token_status_ = 200;
  std::string token_body_;
  int discoveries_ = 0;
  std::function<void(Json&, Json&)> alter_token_;
};

}  // namespace sorbel::oidc_testing
