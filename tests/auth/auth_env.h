/*
 * auth_env.h - common set-up of the authentication tests: the test host
 * attached, the TCP library started, settings back to their defaults with
 * the mail-host name "cv.example" and the smart host 127.0.0.1; the
 * scripted servers are peers of fixtures/peer.h.
 */
#ifndef CV_TESTS_AUTH_ENV_H
#define CV_TESTS_AUTH_ENV_H

#include <winsock2.h>
#include <windows.h>

#include <string>

#include "config/settings.h"
#include "fixtures/peer.h"
#include "fixtures/testhost.h"
#include "module/host.h"
#include "module/module.h"
#include "tcpip/tcpip.h"
#include "ui/console.h"

inline void auth_env_setup()
{
    g_module_instance = GetModuleHandle(NULL);
    test_host::get().reset();
    host_attach(test_host::get().block_ptr());
    host_take_extras(test_host::get().extras_ptr());
    if (g_tcp_instance <= 0)
        g_tcp_instance = tcp_startup(0, 30);
    tcp_set_global(g_tcp_instance, TCP_GLOBAL_TIMEOUT, 5);
    reset_settings();
    apply_setting("GENERAL", "MYNAME", "cv.example");
    apply_setting("CorvaneC", "HOST", "127.0.0.1");
    g_paused.store(0);
    console_clear();
}

inline void set_setting(const char *key, const std::string &value)
{
    apply_setting("CorvaneC", key, value.c_str());
}

/* script, then a server that takes the client's TLS hello, answers with
   bytes that are no TLS record (a failing handshake) and hangs up. */
inline peer_script not_tls(peer_script script)
{
    script.push_back({PEER_RECV});
    script.push_back(peer_say("554 this is no TLS record at all, so the handshake must fail"));
    script.push_back({PEER_DROP});
    return script;
}

/* A port on 127.0.0.1 that nothing listens on. */
int closed_port();

/* Z:\ form of a Unix path, as Wine shows it to the module. */
std::string wine_path(const std::string &unix_path);

#endif
