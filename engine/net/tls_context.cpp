// engine/net: sockets and streams below HTTP (addresses, accepting, handover, TCP and TLS).
// The TLS context's secure defaults.
#include "net/tls_context.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace engine {
namespace {

namespace ssl = boost::asio::ssl;

// Mozilla's server-side "intermediate" configuration (version 5.7).
constexpr char tls12_ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr char tls13_suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr char groups[] = "X25519:prime256v1:secp384r1";

// Sessions the port's cache keeps, some 1-2 KiB each, and how long a session may be resumed.
constexpr long cached_sessions = 20480;
constexpr long session_lifetime_seconds = 3600;
constexpr std::chrono::hours ticket_key_lifetime(1);

constexpr unsigned char session_context[] = "hello_service";

std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

void require(bool done, const char* what) {
  if (!done) throw std::runtime_error(std::string("TLS defaults: ") + what + ": " + openssl_reason());
}

// The only protocol the engine speaks; a client that offers ALPN without it is refused.
int select_http11(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
                  unsigned in_size, void*) {
  static constexpr unsigned char ours[] = "\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_size, ours, sizeof ours - 1, in, in_size) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Session ticket keys: the one tickets are made with, and the one before, still taken.
class ticket_keys {
 public:
  struct key {
    std::array<unsigned char, 16> name;
    std::array<unsigned char, 32> cipher;
    std::array<unsigned char, 32> mac;
  };

  // The key to make a ticket with; a new one once the current one has served its hour.
  key for_new_ticket() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!has_current_ || now - made_ >= ticket_key_lifetime) {
      previous_ = current_;
      has_previous_ = has_current_;
      current_ = random_key();
      has_current_ = true;
      made_ = now;
    }
    return current_;
  }

  // The key named `name`, and whether it is the current one; false when none is.
  bool find(const unsigned char* name, key& found, bool& current) {
    std::lock_guard lock(mutex_);
    if (has_current_ && std::memcmp(name, current_.name.data(), current_.name.size()) == 0) {
      found = current_;
      current = std::chrono::steady_clock::now() - made_ < ticket_key_lifetime;
      return true;
    }
    if (has_previous_ && std::memcmp(name, previous_.name.data(), previous_.name.size()) == 0) {
      found = previous_;
      current = false;
      return true;
    }
    return false;
  }

 private:
  static key random_key() {
    key made{};
    if (RAND_bytes(made.name.data(), made.name.size()) != 1 ||
        RAND_bytes(made.cipher.data(), made.cipher.size()) != 1 ||
        RAND_bytes(made.mac.data(), made.mac.size()) != 1) {
      throw std::runtime_error("TLS session tickets: no random bytes: " + openssl_reason());
    }
    return made;
  }

  std::mutex mutex_;
  key current_{}, previous_{};
  bool has_current_ = false, has_previous_ = false;
  std::chrono::steady_clock::time_point made_;
};

int ticket_keys_index() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* keys, CRYPTO_EX_DATA*, int, long, void*) {
        // The context owned them: they go with it.
        const std::unique_ptr<ticket_keys> owned(static_cast<ticket_keys*>(keys));
      });
  return index;
}

bool set_mac_key(EVP_MAC_CTX* mac, ticket_keys::key& with) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, with.mac.data(), with.mac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end()};
  return EVP_MAC_CTX_set_params(mac, params) == 1;
}

// OpenSSL's ticket key callback: 1 done, 2 taken but to be renewed, 0 unknown key (a full
// handshake follows), -1 failure.
int ticket_key_callback(SSL* connection, unsigned char* name, unsigned char* iv,
                        EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int encrypting) {
  auto* keys = static_cast<ticket_keys*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(connection), ticket_keys_index()));
  if (keys == nullptr) return -1;
  try {
    if (encrypting == 1) {
      ticket_keys::key key = keys->for_new_ticket();
      std::memcpy(name, key.name.data(), key.name.size());
      if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) return -1;
      if (EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipher.data(), iv) != 1) {
        return -1;
      }
      return set_mac_key(mac, key) ? 1 : -1;
    }
    ticket_keys::key key{};
    bool current = false;
    if (!keys->find(name, key, current)) return 0;
    if (!set_mac_key(mac, key)) return -1;
    if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipher.data(), iv) != 1) {
      return -1;
    }
    // TLS 1.3 clients use a ticket once (RFC 8446, C.4): a resumption that brings no new ticket
    // leaves the client's next connection a full handshake.
    return current && SSL_version(connection) != TLS1_3_VERSION ? 1 : 2;
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

std::shared_ptr<ssl::context> make_tls_context() {
  auto made = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* const context = made->native_handle();
  require(SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1, "TLS 1.2 at least");
  require(SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1, "TLS 1.3 at most");
  require(SSL_CTX_set_cipher_list(context, tls12_ciphers) == 1, "TLS 1.2 cipher suites");
  require(SSL_CTX_set_ciphersuites(context, tls13_suites) == 1, "TLS 1.3 cipher suites");
  require(SSL_CTX_set1_groups_list(context, groups) == 1, "groups");
  require(SSL_CTX_set_dh_auto(context, 1) == 1, "DHE parameters");
  SSL_CTX_clear_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
  // A client that closes without close_notify reads as closed: HTTP's framing, not TLS's,
  // tells whether an answer is whole.
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                   SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_alpn_select_cb(context, select_http11, nullptr);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(context, cached_sessions);
  SSL_CTX_set_timeout(context, session_lifetime_seconds);
  require(SSL_CTX_set_session_id_context(context, session_context, sizeof session_context - 1) == 1,
          "session context");
  auto keys = std::make_unique<ticket_keys>();
  require(SSL_CTX_set_ex_data(context, ticket_keys_index(), keys.get()) == 1, "ticket keys");
  keys.release();  // the context's now
  require(SSL_CTX_set_tlsext_ticket_key_evp_cb(context, ticket_key_callback) == 1,
          "ticket key callback");
  return made;
}

std::shared_ptr<ssl::context> configured_tls_context(
    const std::function<void(ssl::context&)>& configure, const std::string& address) {
  if (!configure) {
    throw std::invalid_argument(
        "the listener at " + address +
        " has no SSL context callback (http_listener_config::set_ssl_context_callback), which "
        "must load its certificate and key");
  }
  std::shared_ptr<ssl::context> made = make_tls_context();
  try {
    configure(*made);
  } catch (const std::exception& error) {
    ERR_clear_error();
    throw std::invalid_argument("the SSL context callback of the listener at " + address +
                                " failed: " + error.what());
  } catch (...) {
    ERR_clear_error();
    throw std::invalid_argument("the SSL context callback of the listener at " + address +
                                " failed (it threw something other than an exception)");
  }
  SSL_CTX* const context = made->native_handle();
  if (SSL_CTX_get0_certificate(context) == nullptr) {
    throw std::invalid_argument("the SSL context callback of the listener at " + address +
                                " loaded no certificate");
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    throw std::invalid_argument("the SSL context callback of the listener at " + address +
                                " loaded no private key for its certificate: " +
                                openssl_reason());
  }
  return made;
}

}  // namespace engine
