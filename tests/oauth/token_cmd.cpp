/*
 * token_cmd.cpp - a token command for the tests, run by the module as
 * SMTP_OAuthTokenCommand:
 *   token_cmd print TEXT       prints TEXT and a line end, exit 0
 *   token_cmd count FILE BASE  prints BASE-N, N counted up in FILE, exit 0
 *   token_cmd sleep SECONDS    prints nothing for that long, then a token
 *   token_cmd flood            prints a token line, then megabytes more
 *   token_cmd exit CODE        prints a token, ends with CODE
 */
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "print") == 0) {
        printf("%s\r\n", argv[2]);
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "count") == 0) {
        int n = 0;
        FILE *f = fopen(argv[2], "r");
        if (f) {
            if (fscanf(f, "%d", &n) != 1)
                n = 0;
            fclose(f);
        }
        n++;
        f = fopen(argv[2], "w");
        if (f) {
            fprintf(f, "%d\n", n);
            fclose(f);
        }
        printf("%s-%d\n", argv[3], n);
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "sleep") == 0) {
        Sleep(static_cast<DWORD>(atoi(argv[2])) * 1000);
        printf("slow-token\n");
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "flood") == 0) {
        printf("flood-token\n");
        static char block[65536];
        memset(block, 'x', sizeof block);
        for (int i = 0; i < 64; i++)
            fwrite(block, 1, sizeof block, stdout);
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "exit") == 0) {
        printf("exit-token\n");
        return atoi(argv[2]);
    }
    return 2;
}
