/*
 * line_peer.h - a scripted line-protocol server on 127.0.0.1 for the
 * authentication, POP3 and ETRN tests.
 *
 * Each accepted connection follows the next session script, in order.
 * Script entries:
 *   "> text"  send text and CR LF
 *   "< text"  read one client line (the text documents what is expected)
 *   "drop"    close the connection at once
 *   "junk"    take the client's TLS hello, answer with bytes that are no
 *             TLS record (a failing handshake) and close
 * The transcript of a session holds "> text" for what was sent, "< line"
 * for each line actually read (line end removed), "drop"/"junk", and
 * "<closed>" when the client closed while a line was expected.  Lines the
 * client sends after the script has run out are recorded as well, so a
 * transcript equal to its script means the exchange was exactly that.
 */
#ifndef CV_TESTS_AUTH_LINE_PEER_H
#define CV_TESTS_AUTH_LINE_PEER_H

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

typedef std::vector<std::string> peer_script;

class line_peer
{
  public:
    /* Listen on an ephemeral port; serve one session per script, each
       awaited at most accept_timeout_s seconds. */
    explicit line_peer(std::vector<peer_script> sessions, int accept_timeout_s = 10);
    ~line_peer();
    int port() const { return port_; }
    /* Wait for the serving thread (all sessions, or the accept time-out). */
    void finish();
    /* Transcript of session i (empty when it never connected). */
    const peer_script &transcript(size_t i);
    size_t sessions_served();

  private:
    void serve();
    std::vector<peer_script> scripts_;
    std::vector<peer_script> transcripts_;
    uintptr_t listener_;
    int port_ = 0;
    int accept_timeout_s_;
    std::thread thread_;
    bool finished_ = false;
};

#endif
