/*
 * Wraps one Ed25519 key pair, generated fresh by OpenSSL for each TestSigningKey, for tests that
 * need signed data. The public key is given as hex of its raw bytes, the private key as PEM text,
 * and signatures as hex. Every OpenSSL failure throws std::runtime_error, and the OpenSSL objects
 * are freed by unique_ptr deleters on both normal and throwing paths.
 */
#include "test_keys.hpp"

#include "talvane/text.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace talvane::updater::testing {

namespace {
EVP_PKEY* generate_ed25519() {
    // The context is freed on every path, but the generated key is returned raw, so the caller
    // owns it.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                        &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &key) != 1)
        throw std::runtime_error("Ed25519 key generation failed");
    return key;
}
}  // namespace

// key_ takes ownership of the new key and frees it with EVP_PKEY_free.
TestSigningKey::TestSigningKey() : key_(generate_ed25519(), &EVP_PKEY_free) {}

std::string TestSigningKey::public_hex() const {
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    // An Ed25519 public key is 32 raw bytes; any other length throws.
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &length) != 1 || length != sizeof raw)
        throw std::runtime_error("cannot read the public key");
    return text::to_hex(std::string_view(reinterpret_cast<const char*>(raw), length));
}

std::string TestSigningKey::private_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    // The null cipher arguments write the PEM without encryption.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("cannot write the private key");
    char* data = nullptr;
    // The pointer refers to memory owned by the BIO, so it is copied into a string before the BIO
    // is freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string TestSigningKey::sign_hex(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    // Ed25519 is signed in one step, without a separate digest, so the digest type is null and the
    // signature fills 64 bytes.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        throw std::runtime_error("Ed25519 signing failed");
    return text::to_hex(std::string_view(reinterpret_cast<const char*>(signature), length));
}

}  // namespace talvane::updater::testing
