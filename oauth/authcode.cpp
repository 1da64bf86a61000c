/*
 * authcode.cpp - PKCE verifier and challenge, the authorization address,
 * and the redirect request's query.
 */
#include "oauth/authcode.h"

#include <cstring>

#include "oauth/jwt.h"
#include "oauth/sha256.h"

namespace
{
size_t fail(char *out, size_t size)
{
    if (size)
        std::memset(out, 0, size);
    return 0;
}

int hex_digit(char c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

/* Form-decode text[0 .. n) into out (size bytes); false for a bad escape,
   a control character after decoding, or a value that does not fit. */
bool form_decode(const char *text, size_t n, char *out, size_t size)
{
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        int c = static_cast<unsigned char>(text[i]);
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            int hi = i + 2 < n ? hex_digit(text[i + 1]) : -1;
            int lo = hi >= 0 ? hex_digit(text[i + 2]) : -1;
            if (lo < 0)
                return false;
            c = hi * 16 + lo;
            i += 2;
        }
        if (c < 0x20 || c == 0x7F || k + 1 >= size)
            return false;
        out[k++] = static_cast<char>(c);
    }
    out[k] = 0;
    return true;
}

struct query_field {
    const char *name;
    char *out;
    size_t size;
    bool seen;
};
} // namespace

size_t pkce_verifier(char *out, size_t size, const unsigned char *random, size_t n)
{
    if (n < 32 || n > 96)
        return fail(out, size);
    return b64url_encode(out, size, random, n);
}

size_t pkce_challenge(char *out, size_t size, const char *verifier)
{
    unsigned char digest[SHA256_SIZE];
    sha256(verifier, std::strlen(verifier), digest);
    return b64url_encode(out, size, digest, sizeof digest);
}

size_t authorize_address(char *out, size_t size, const authorize_request *r)
{
    size_t base = std::strlen(r->authorize_url);
    if (base + 2 >= size)
        return fail(out, size);
    std::memcpy(out, r->authorize_url, base);
    out[base] = std::strchr(r->authorize_url, '?') ? '&' : '?';
    out[base + 1] = 0;
    /* the parameters go after the endpoint: a form of their own, then moved */
    char *form = out + base + 1;
    size_t room = size - base - 1, len = 0;
    const char *const fields[][2] = {{"response_type", "code"},
                                     {"client_id", r->client_id},
                                     {"redirect_uri", r->redirect_uri},
                                     {"scope", r->scope},
                                     {"state", r->state},
                                     {"code_challenge", r->challenge},
                                     {"code_challenge_method", "S256"},
                                     {"access_type", r->offline ? "offline" : nullptr},
                                     {"prompt", r->offline ? "consent" : nullptr}};
    for (const auto &f : fields)
        if (f[1] && f[1][0] && !oauth_form_add(form, room, &len, f[0], f[1]))
            return fail(out, size);
    return base + 1 + len;
}

redirect_kind read_redirect(redirect_answer *a, const char *request, size_t length)
{
    std::memset(a, 0, sizeof *a);
    size_t end = 0;
    while (end < length && request[end] != '\r' && request[end] != '\n' && request[end])
        end++;
    /* METHOD SP target SP HTTP/x.y */
    const char *sp1 = static_cast<const char *>(std::memchr(request, ' ', end));
    const char *sp2 =
        sp1 ? static_cast<const char *>(std::memchr(sp1 + 1, ' ', end - (sp1 + 1 - request)))
            : nullptr;
    if (!sp1 || !sp2 || sp1 == request || sp2 == sp1 + 1 ||
        static_cast<size_t>(request + end - (sp2 + 1)) < 8 ||
        std::strncmp(sp2 + 1, "HTTP/", 5) != 0)
        return REDIRECT_MALFORMED;
    const char *target = sp1 + 1;
    size_t target_len = static_cast<size_t>(sp2 - target);
    const char *q = static_cast<const char *>(std::memchr(target, '?', target_len));
    size_t path_len = q ? static_cast<size_t>(q - target) : target_len;
    if (static_cast<size_t>(sp1 - request) != 3 || std::strncmp(request, "GET", 3) != 0 ||
        path_len != 1 || target[0] != '/' || !q)
        return REDIRECT_OTHER;
    query_field fields[] = {
        {"code", a->code, sizeof a->code, false},
        {"state", a->state, sizeof a->state, false},
        {"error", a->error, sizeof a->error, false},
        {"error_description", a->error_description, sizeof a->error_description, false}};
    const char *p = q + 1, *stop = sp2;
    while (p < stop) {
        const char *amp =
            static_cast<const char *>(std::memchr(p, '&', static_cast<size_t>(stop - p)));
        const char *pend = amp ? amp : stop;
        const char *eq =
            static_cast<const char *>(std::memchr(p, '=', static_cast<size_t>(pend - p)));
        size_t name_len = static_cast<size_t>((eq ? eq : pend) - p);
        for (query_field &f : fields) {
            if (std::strlen(f.name) != name_len || std::strncmp(p, f.name, name_len) != 0)
                continue;
            /* a parameter given twice is ambiguous (RFC 6749 section 3.1) */
            if (f.seen || !eq ||
                !form_decode(eq + 1, static_cast<size_t>(pend - eq - 1), f.out, f.size)) {
                std::memset(a, 0, sizeof *a);
                return REDIRECT_MALFORMED;
            }
            f.seen = true;
        }
        p = pend + 1;
    }
    return a->code[0] || a->error[0] ? REDIRECT_ANSWER : REDIRECT_OTHER;
}

bool oauth_prefers_browser(const char *provider)
{
    const char *g = "google";
    for (; *provider && *g; provider++, g++)
        if ((*provider | 0x20) != *g)
            return false;
    return !*provider && !*g;
}
