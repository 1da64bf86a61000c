/*
 * certkey.h - the client assertion that stands in for a client secret
 * (RFC 7523): a JWT for the token endpoint, signed RS256 with the private
 * key of a certificate from the current user's or the machine's personal
 * store (named by its SHA-1 thumbprint) or from a PFX file.
 *
 * The key is reached through CryptAcquireCertificatePrivateKey and used
 * through CNG: NCryptSignHash where the system hands out a CNG key; where
 * it hands out a CryptoAPI key instead (Wine does, for every key), the key
 * is exported into a BCrypt key for the one signature, which needs it to
 * be exportable (a PFX file's key always is: it is imported so).  A PFX
 * file's key is kept in no key store beyond the call.  Nothing here logs
 * or shows a secret; failure texts name the certificate and the step.
 */
#ifndef CV_OAUTH_CERTKEY_H
#define CV_OAUTH_CERTKEY_H

#include <cstddef>

/* certificate: 40 hexadecimal digits (blanks and colons allowed between
   them) of a thumbprint, or a PFX file's path (relative to the base
   directory unless absolute); password: the PFX file's.  The signed
   assertion into out (size bytes, JWT_ASSERTION_SIZE is enough): 1, or 0
   with the reason in why. */
int oauth_client_assertion(const char *certificate, const char *password, const char *client_id,
                           const char *audience, char *out, size_t size, char *why,
                           size_t why_size);

#endif
