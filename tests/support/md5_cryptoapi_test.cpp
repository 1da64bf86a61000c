/*
 * md5_cryptoapi_test.cpp - MD5 and HMAC-MD5 agree with the system's
 * CryptoAPI provider on random messages and keys of 0 to 200 bytes.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "smtp/md5.h"

namespace
{

// Compares the project's MD5 and HMAC-MD5 with the Windows CryptoAPI on thousands of generated
// inputs. The fixture opens a provider for each test; its md5 and hmac methods create a hash
// object and pass it to finish, which feeds in the message, reads the digest and destroys the
// object. Both sides are compared as lower-case hex. The fixture methods return an empty string
// when a system call fails, so the tests can tell a provider failure from a real mismatch.
std::string hex(const unsigned char *d, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

class CryptoApi : public ::testing::Test
{
  protected:
    // Stays 0 until a provider is acquired. TearDown also runs after a failed SetUp and uses this
    // to decide whether there is anything to release.
    HCRYPTPROV prov = 0;

    void SetUp() override
    {
        // CRYPT_VERIFYCONTEXT asks for a provider without a stored key container, so no name is
        // needed and nothing is left on the machine.
        ASSERT_TRUE(
            CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
            << GetLastError();
    }
    void TearDown() override
    {
        if (prov)
            CryptReleaseContext(prov, 0);
    }

    /* Digest of a hash object after feeding it message; empty on failure. */
    std::string finish(HCRYPTHASH h, const std::vector<unsigned char> &message)
    {
        unsigned char d[16];
        DWORD n = sizeof d;
        // The order matters: the message must go in before the value is read, because reading it
        // finishes the hash.
        bool ok = CryptHashData(h, message.data(), static_cast<DWORD>(message.size()), 0) &&
                  CryptGetHashParam(h, HP_HASHVAL, d, &n, 0) && n == 16;
        // finish takes over the hash object and destroys it whether or not the calls succeeded, so
        // a caller must not use or destroy it afterwards.
        CryptDestroyHash(h);
        return ok ? hex(d, 16) : std::string();
    }

    std::string md5(const std::vector<unsigned char> &message)
    {
        HCRYPTHASH h = 0;
        if (!CryptCreateHash(prov, CALG_MD5, 0, 0, &h))
            return {};
        return finish(h, message);
    }

    /* The key goes in as a plain-text HMAC key blob.  The provider refuses
       an empty key; zero bytes stand for it, as the zero-padded pad is the
       same. */
    std::string hmac(const std::vector<unsigned char> &message, std::vector<unsigned char> key)
    {
        if (key.empty())
            key.push_back(0);
        // The blob is a header, a 4-byte key length and the key bytes. With the 8-byte header, a
        // 16-byte key needs 8 + 4 + 16 = 28 bytes.
        std::vector<unsigned char> blob(sizeof(BLOBHEADER) + sizeof(DWORD) + key.size());
        // RC2 serves only as a carrier for raw key bytes; no RC2 encryption takes place. The
        // CRYPT_IPSEC_HMAC_KEY flag at the import allows keys longer than RC2 itself would accept.
        BLOBHEADER header = {PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RC2};
        DWORD length = static_cast<DWORD>(key.size());
        std::memcpy(blob.data(), &header, sizeof header);
        std::memcpy(blob.data() + sizeof header, &length, sizeof length);
        std::memcpy(blob.data() + sizeof header + sizeof length, key.data(), key.size());

        HCRYPTKEY k = 0;
        HCRYPTHASH h = 0;
        std::string result;
        if (CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0,
                           CRYPT_IPSEC_HMAC_KEY, &k)) {
            if (CryptCreateHash(prov, CALG_HMAC, k, 0, &h)) {
                // Leaving the pad strings zero selects the standard HMAC inner and outer pads;
                // only the hash algorithm has to be named.
                HMAC_INFO info = {};
                info.HashAlgid = CALG_MD5;
                // The hash is destroyed here only when finish was not reached; doing it on both
                // paths would destroy it twice.
                if (CryptSetHashParam(h, HP_HMAC_INFO, reinterpret_cast<BYTE *>(&info), 0))
                    result = finish(h, message);
                else
                    CryptDestroyHash(h);
            }
            // Released after the hash object, which was created from this key.
            CryptDestroyKey(k);
        }
        return result;
    }
};

std::vector<unsigned char> random_bytes(std::mt19937 &rng, size_t n)
{
    std::vector<unsigned char> v(n);
    for (auto &b : v)
        b = static_cast<unsigned char>(rng());
    return v;
}

TEST_F(CryptoApi, Md5AgreesOnRandomMessages)
{
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing
    // length fails again on the next run.
    std::mt19937 rng(1321);
    for (int i = 0; i < 3000; i++) {
        // The length cycles through 0 to 200, so 3000 rounds meet each length at least 14 times.
        auto m = random_bytes(rng, i % 201);
        md5_context ctx;
        unsigned char d[16];
        md5_init(&ctx);
        md5_update(&ctx, m.data(), m.size());
        md5_final(d, &ctx);
        std::string theirs = md5(m);
        ASSERT_FALSE(theirs.empty()) << "CryptoAPI MD5 failed, length " << m.size();
        ASSERT_EQ(hex(d, 16), theirs) << "length " << m.size();
    }
}

TEST_F(CryptoApi, HmacAgreesOnRandomMessagesAndKeys)
{
    std::mt19937 rng(2104);
    // MD5 works in 64-byte blocks and HMAC hashes longer keys first, so the list crowds around 64.
    std::vector<size_t> key_lengths = {0, 1, 16, 63, 64, 65, 66, 128, 200};
    // Every third round takes a listed length, 1000 rounds over nine entries, or at least 111
    // each. Round 27 gives 27 / 3 % 9 = 0 and starts the list again.
    for (int i = 0; i < 3000; i++) {
        /* Every key length around the block size is met many times; the
           rest are spread over 0..200. */
        size_t kl = i % 3 == 0 ? key_lengths[(i / 3) % key_lengths.size()] : rng() % 201;
        auto key = random_bytes(rng, kl);
        auto m = random_bytes(rng, rng() % 201);
        // 32 hex digits and the terminator.
        char ours[33];
        hmac_md5_hex(m.data(), m.size(), key.data(), key.size(), ours);
        std::string theirs = hmac(m, key);
        ASSERT_FALSE(theirs.empty()) << "CryptoAPI HMAC failed, key length " << kl;
        ASSERT_EQ(std::string(ours), theirs) << "key " << kl << ", message " << m.size();
    }
}

} // namespace
