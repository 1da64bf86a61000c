/*
 * address.h - mail address parsing for the host's address services.
 *
 * Pure text work, no Windows header.  Handles the forms that appear in
 * "From:" and "Reply-To:" headers and envelopes: display names, quoted
 * strings (commas inside them do not split), comments in parentheses
 * (nested, with backslash escapes), angle addresses with an old-style route,
 * groups ("name: a, b;" yields a and b), the null path "<>" and unqualified
 * names.  Every output is bounded by the size its caller states and always
 * NUL-terminated; CR and LF (header folding) never reach an output.
 */
#ifndef CV_HOST_ADDRESS_H
#define CV_HOST_ADDRESS_H

enum { ADDRESS_ITEM_MAX = 255 /* characters of one address_list_next item */ };

/* The next address of list from byte offset position on, copied into out
   (at most ADDRESS_ITEM_MAX characters plus the NUL); out is empty at the
   end of the list.  Returns the position to pass back for the following
   address. */
int addr_list_next(char *out, const char *list, int position);

/* The bare mailbox of one address ("joe@example.com", "joe", "<>"), at most
   max characters plus the NUL; empty when there is none. */
void addr_bare(char *out, const char *address, int max);

/* The human part of one address: the display name, or else the text of the
   first comment; at most max characters plus the NUL, empty when none. */
void addr_comment(char *out, const char *address, int max);

#endif
