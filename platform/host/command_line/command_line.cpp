#include "command_line.h"

#include <getopt.h>
#include <stdio.h>
#include <string.h>

int print_version(const char *program) {
    printf("%s %s\n", program, BUSPROBE_VERSION);
    return fflush(stdout) != 0;
}

// The '=' of a long option that takes no value and was given one
// ("--help=x"), or null. getopt_long has then moved past the word and set
// optopt to the option's value, as it sets it to the letter of a short
// option it is still reading in the next word ("--to=81 -vx").
static const char *value_not_taken(int opt, char *const *argv) {
    const char *word = argv[optind - 1], *next = argv[optind];
    const char *eq = strchr(word, '=');
    if (opt != '?' || !optopt || strncmp(word, "--", 2) != 0 || !eq) return nullptr;
    bool in_next = next && next[0] == '-' && next[1] != '-' && strchr(next + 1, optopt);
    return in_next ? nullptr : eq;
}

int option_mistake(const char *program, int opt, char *const *argv) {
    const char *word = argv[optind - 1];
    if (opt == ':')
        fprintf(stderr, "%s: %s needs a value (%s --help)\n", program, word, program);
    else if (const char *eq = value_not_taken(opt, argv))
        fprintf(stderr, "%s: %.*s takes no value (%s --help)\n", program, (int)(eq - word), word,
                program);
    else if (optopt)
        fprintf(stderr, "%s: unknown option '-%c' (%s --help lists them)\n", program, optopt,
                program);
    else
        fprintf(stderr, "%s: unknown option '%s' (%s --help lists them)\n", program, word, program);
    return 1;
}
