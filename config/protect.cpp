/*
 * protect.cpp - the protect command: every plain secret of [CorvaneC]
 * saved protected, through the section rewrite of the configuration
 * dialog, and the file read again to show that none is left in the clear.
 */
#include "config/protect.h"

#include "config/dialog.h"
#include "config/secret.h"
#include "config/settings.h"
#include "module/host_api.h"
#include "ui/console.h"

namespace
{
enum { MAX_SECRETS = 16 };

const char *scope_name(secret_form form)
{
    return form == SECRET_MACHINE ? "this machine" : "the current user";
}

const char *form_name(secret_form form)
{
    return form == SECRET_PLAIN     ? "plain"
           : form == SECRET_MACHINE ? "protected for this machine"
                                    : "protected for a user";
}

/* The secrets of the file, with a console line when it cannot be read. */
int scan(stored_secret *out)
{
    int n = scan_stored_secrets(out, MAX_SECRETS);
    if (n < 0)
        console_printf("%s", "protect: CORVANE.INI or its [CorvaneC] section cannot be read.\n");
    else if (n > MAX_SECRETS)
        console_printf("protect: CORVANE.INI holds %d secret lines, more than the %d this "
                       "command handles.\n",
                       n, MAX_SECRETS);
    return n > MAX_SECRETS ? -1 : n;
}
} // namespace

int protect_stored_secrets()
{
    const secret_form scope = settings_secret_scope();

    /* The rewrite writes the block, which kept the old value of a refused key. */
    char refused[SETTINGS_REFUSED_SIZE];
    if (settings_refused(refused, sizeof refused) > 0) {
        console_printf("protect: mend the refused setting(s) first (%s); CORVANE.INI is left as "
                       "it was.\n",
                       refused);
        return PROTECT_FAILED;
    }

    stored_secret before[MAX_SECRETS];
    int n = scan(before);
    if (n < 0)
        return PROTECT_FAILED;
    int changes = 0;
    for (int i = 0; i < n; i++) {
        /* The rewrite would drop what the loader could not read. */
        if (!before[i].readable) {
            console_printf("protect: %s is protected for another user or machine and cannot be "
                           "read here; CORVANE.INI is left as it was.\n",
                           before[i].key);
            return PROTECT_FAILED;
        }
        if (!before[i].empty && before[i].form != scope)
            changes++;
    }
    if (changes == 0) {
        console_printf("protect: nothing to do; every secret in CORVANE.INI is protected for "
                       "%s.\n",
                       scope_name(scope));
        return PROTECT_DONE;
    }
    if (!write_module_section()) {
        console_printf("%s", "protect: CORVANE.INI cannot be rewritten; it is left as it was.\n");
        return PROTECT_FAILED;
    }

    stored_secret after[MAX_SECRETS];
    int m = scan(after);
    int result = m < 0 ? PROTECT_FAILED : PROTECT_DONE;
    for (int i = 0; i < m; i++)
        if (!after[i].empty && (after[i].form != scope || !after[i].readable)) {
            console_printf("protect: %s is still %s after the rewrite.\n", after[i].key,
                           form_name(after[i].form));
            result = PROTECT_FAILED;
        }
    for (int i = 0; i < n && result == PROTECT_DONE; i++)
        if (!before[i].empty && before[i].form != scope)
            console_printf("protect: %s was %s, is now protected for %s.\n", before[i].key,
                           form_name(before[i].form), scope_name(scope));
    return result;
}
