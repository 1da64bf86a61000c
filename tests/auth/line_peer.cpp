/*
 * line_peer.cpp - the scripted loopback server of the authentication tests.
 */
#include "line_peer.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

namespace
{
// A client that stays silent this long makes recv fail, which read_line reports just like a closed
// connection.
enum { IO_TIMEOUT_MS = 5000 };

/* read_line - one line without its line end; false when the client closed. */
bool read_line(SOCKET s, std::string &pending, std::string &line)
{
    // Bytes after the line end stay in pending for the next call. If one recv brings "A\r\nB\r\n",
    // this call returns "A" and the next returns "B" without reading the socket.
    for (;;) {
        size_t lf = pending.find('\n');
        if (lf != std::string::npos) {
            line = pending.substr(0, lf);
            pending.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return true;
        }
        char buf[1024];
        int n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        pending.append(buf, static_cast<size_t>(n));
    }
}

// send may take only part of the text, hence the loop. An error ends it silently; the transcript
// still lists the step as sent.
void send_all(SOCKET s, const std::string &text)
{
    size_t off = 0;
    while (off < text.size()) {
        int n = send(s, text.data() + off, static_cast<int>(text.size() - off), 0);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

void run_session(SOCKET s, const peer_script &script, peer_script &out)
{
    std::string pending, line;
    for (const std::string &step : script) {
        if (step.rfind("> ", 0) == 0) {
            send_all(s, step.substr(2) + "\r\n");
            out.push_back(step);
        } else if (step.rfind("< ", 0) == 0) {
            if (!read_line(s, pending, line)) {
                out.push_back("<closed>");
                return;
            }
            // The line is recorded as read and not compared with the step. A wrong command
            // therefore does not stop the script, and the difference appears when the test
            // compares transcripts.
            out.push_back("< " + line);
        } else if (step == "drop") {
            out.push_back(step);
            return;
        } else if (step == "junk") {
            /* take the ClientHello, answer with an SMTP reply where the
               ServerHello belongs, and hang up */
            char hello[4096];
            recv(s, hello, sizeof hello, 0);
            send_all(s, "554 this is no TLS record at all, so the handshake must fail\r\n");
            out.push_back(step);
            return;
        }
    }
    // This lasts until the client closes or stays silent for the receive time-out.
    while (read_line(s, pending, line))
        out.push_back("< " + line);
}
} // namespace

line_peer::line_peer(std::vector<peer_script> sessions, int accept_timeout_s)
    : scripts_(std::move(sessions)), transcripts_(scripts_.size()),
      accept_timeout_s_(accept_timeout_s)
{
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a);
    // Listening starts before the constructor returns, so a client may connect at once and wait in
    // the backlog.
    listen(l, 4);
    int len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    listener_ = l;
    // Started last, because serve uses the listener and the vectors set up above.
    thread_ = std::thread([this] { serve(); });
}

line_peer::~line_peer()
{
    // The thread must be joined before Winsock is released, since it still uses sockets until
    // serve returns.
    finish();
    WSACleanup();
}

void line_peer::serve()
{
    SOCKET l = static_cast<SOCKET>(listener_);
    for (size_t i = 0; i < scripts_.size(); i++) {
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(l, &fds);
        timeval tv = {accept_timeout_s_, 0};
        // A time-out ends the whole loop, so the remaining scripts get no session and their
        // transcripts stay empty. Winsock ignores the first argument of select.
        if (select(0, &fds, nullptr, nullptr, &tv) != 1)
            break;
        SOCKET s = accept(l, nullptr, nullptr);
        if (s == INVALID_SOCKET)
            break;
        DWORD timeout = IO_TIMEOUT_MS;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout),
                   sizeof timeout);
        run_session(s, scripts_[i], transcripts_[i]);
        shutdown(s, SD_BOTH);
        closesocket(s);
    }
    closesocket(l);
}

// May be called repeatedly. After the join no other thread touches the transcripts, so they are
// read without a lock.
void line_peer::finish()
{
    if (!finished_ && thread_.joinable())
        thread_.join();
    finished_ = true;
}

const peer_script &line_peer::transcript(size_t i)
{
    finish();
    return transcripts_.at(i);
}

size_t line_peer::sessions_served()
{
    finish();
    size_t n = 0;
    // A session counts once its transcript has an entry, which a script that starts by sending
    // guarantees.
    for (const peer_script &t : transcripts_)
        n += t.empty() ? 0 : 1;
    return n;
}
