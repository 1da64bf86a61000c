/*
 * auth_env.cpp - helpers of the authentication tests.
 */
#include "auth_env.h"

// Binding with port 0 makes the system pick a free port, which getsockname reads back before the
// socket is closed without ever listening.
int closed_port()
{
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    closesocket(s);
    WSACleanup();
    return ntohs(a.sin_port);
}

std::string wine_path(const std::string &unix_path)
{
    // "/tmp/x" becomes "Z:\tmp\x".
    std::string p = "Z:" + unix_path;
    for (char &ch : p)
        if (ch == '/')
            ch = '\\';
    return p;
}
