/*
 * genlog.h - the general log file (LOGFILE).
 *
 * One line per entry: "%c %04d%02d%02d %02d%02d%02d %lx %s\n".  The file is
 * opened, appended and closed per entry under one lock.  A text that is
 * already formatted is passed as the argument of "%s", never as the format.
 */
#ifndef CV_UI_GENLOG_H
#define CV_UI_GENLOG_H

/* file: the LOGFILE setting or NULL; thread -1: the calling thread.
   1 written, 0 when file is NULL or cannot be opened. */
int general_log_write(const char *file, long thread, char kind, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* Create the log lock (library load); later calls do nothing. */
void general_log_init();

#endif
