/*
 * base64.h - strict Base64 (the standard alphabet, "=" padding) for the
 * host's services.  Pure, no Windows header.
 */
#ifndef CV_HOST_BASE64_H
#define CV_HOST_BASE64_H

#include <cstddef>

/* Characters that encoding n bytes produces (without the NUL). */
inline size_t b64_encoded_size(size_t n)
{
    return (n + 2) / 3 * 4;
}

/* Encode n bytes into out (b64_encoded_size(n) + 1 bytes); the text is
   NUL-terminated.  Returns the text's length. */
size_t b64_encode(char *out, const void *data, size_t n);

/* Decode text into out, which takes at most 3/4 of the text's length plus
   a NUL.  Strict: the length must be a multiple of 4, only the alphabet is
   allowed, and "=" only as one or two final characters.  Returns the bytes
   decoded (0 for an empty text), or -1 for invalid input (out is then
   empty). */
long b64_decode(char *out, const char *text);

#endif
