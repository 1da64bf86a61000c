/*
 * help.h - the help window the configuration dialog opens (show_help).
 * Runs on the calling (user-interface) thread; one window at a time.
 */
#ifndef CV_HOST_HELP_H
#define CV_HOST_HELP_H

/* Show (or bring forward) the help for topic (a, b); (512, 61) is the
   module's configuration dialog. */
void show_help_window(int a, int b);
/* The help text of a topic, for the window and for tests. */
const char *help_text(int a, int b);

#endif
