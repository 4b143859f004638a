#pragma once
// An Ed25519 key pair made for one test run, so tests never need the release key.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace talvane::updater::testing {

class TestSigningKey {
public:
    TestSigningKey();

    // The public half as 64 hex digits.
    [[nodiscard]] std::string public_hex() const;
    // The private half as PEM (PKCS #8), as `openssl genpkey` writes it.
    [[nodiscard]] std::string private_pem() const;
    // The signature over `message` as 128 lower-case hex digits.
    [[nodiscard]] std::string sign_hex(std::string_view message) const;

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace talvane::updater::testing
