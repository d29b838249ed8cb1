// Private: owning handles for OpenSSL objects and the text of OpenSSL's error queue.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "rtc/dtls/crypto_provider.hpp"

namespace rtc::dtls {

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct SslFree { void operator()(SSL* p) const { SSL_free(p); } };
struct SslCtxFree { void operator()(SSL_CTX* p) const { SSL_CTX_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct KeyPair::Impl {
  explicit Impl(EVP_PKEY* key) : pkey(key) {}
  PkeyPtr pkey;
};

// openssl_error_text() drains OpenSSL's error queue of this thread into one text; `fallback`
// when the queue is empty.
std::string openssl_error_text(const std::string& fallback = "unknown OpenSSL error");

// pkey_of() is the key of a valid KeyPair, or null.
inline EVP_PKEY* pkey_of(const KeyPair& key) { return key.impl() ? key.impl()->pkey.get() : nullptr; }

}  // namespace rtc::dtls
