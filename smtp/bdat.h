/*
 * bdat.h - BDAT framing of message data (RFC 3030 CHUNKING): each chunk
 * is announced with the exact count of the bytes that follow it, and the
 * last one says LAST.  No dot-stuffing and no end-of-data line.
 *
 * Pure: no Windows header, no I/O.  The content sender gathers the
 * message into a buffer of BDAT_CHUNK_SIZE bytes and asks here for the
 * command to put in front of it.
 */
#ifndef CV_SMTP_BDAT_H
#define CV_SMTP_BDAT_H

enum {
    BDAT_CHUNK_SIZE = 262144, /* bytes of one chunk; a smaller message goes as one */
    BDAT_COMMAND_SIZE = 32    /* room for the longest command and its NUL */
};

/*
 * "BDAT <length>\r\n", or "BDAT <length> LAST\r\n" when last, into out
 * (size bytes).  The command's length, or -1 when length is negative or
 * the command does not fit.
 */
int bdat_command(char *out, int size, long length, int last);

#endif
