/*
 * oauth_login.h - "corvane oauth login": signing the relay in to its
 * OAuth provider, without a browser on the server (the device
 * authorization grant, RFC 8628) or with one (--browser, the default for
 * Google, which refuses the device flow for its mail scope: the
 * authorization code with PKCE, RFC 7636, redirected to a listener on
 * 127.0.0.1, RFC 8252), and keeping the refresh token it gets, protected
 * in the scope of [GENERAL] SECRETS, in the module's section of
 * CORVANE.INI.
 *
 * Reads the provider, tenant, client id and secret, the endpoints and
 * the scope from [CorvaneC], TIMEOUT and the session-log keys there too,
 * and the TLS policy (CAFILE, PIN, NOVERIFY) from the host's settings.
 * Prints the address to open and the code to enter; never a token or a
 * secret.  The browser sign-in accepts only the redirect that carries its
 * own state, and answers the browser with a fixed page.  Exit codes: 0
 * signed in and stored, 1 the sign-in failed or the endpoint could not be
 * reached, 2 the settings do not allow it.
 */
#ifndef CV_HOST_OAUTH_LOGIN_H
#define CV_HOST_OAUTH_LOGIN_H

#include <string>
#include <vector>

#include "host/services/hostconf.h"
#include "module/extras_api.h"

int oauth_command(const host_config &cfg, const std::vector<std::string> &args);

/* The extras' sign_in (module/extras_api.h): the device flow with the
   settings of [CorvaneC] and those the request gives in their place, the
   TLS policy of g_host's settings; the refresh token goes back to the
   request, nothing is stored or printed.  1 signed in, 0 not (why). */
int CV_CDECL oauth_sign_in_extra(cvx_sign_in *request);

#endif
