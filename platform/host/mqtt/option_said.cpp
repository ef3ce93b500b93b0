#include "option_said.h"

#include <getopt.h>
#include <stdio.h>
#include <string.h>

// An option's name as typed, up to its '=': "--passwd" of "--passwd=hunter2".
static int name_length(const char *word) {
    return (int)strcspn(word, "=");
}

// Whether getopt_long's complaint is about a short option letter in the
// word at optind (it has not moved past that word yet: "--to=81 -vx").
static bool short_letter(const char *const *argv) {
    const char *next = argv[optind];
    return optopt && next && next[0] == '-' && next[1] != '-' && strchr(next + 1, optopt);
}

int option_mistake_said(const char *program, int opt, char *const *argv) {
    const char *word = argv[optind - 1];
    bool long_word = strncmp(word, "--", 2) == 0 && !short_letter(argv);
    int n = name_length(word);
    if (opt == ':')
        fprintf(stderr, "%s: %.*s needs a value (%s --help)\n", program, n, word, program);
    else if (long_word && optopt && word[n] == '=')
        fprintf(stderr, "%s: %.*s takes no value (%s --help)\n", program, n, word, program);
    else if (long_word)
        fprintf(stderr, "%s: unknown option '%.*s' (%s --help lists them)\n", program, n, word,
                program);
    else
        fprintf(stderr, "%s: unknown option '-%c' (%s --help lists them)\n", program, optopt,
                program);
    return 1;
}

int argument_too_many(const char *program, char *const *original, int argc, const char *word) {
    int at = 1;
    while (at < argc && original[at] != word)
        at++;
    const char *before = at > 1 && at < argc ? original[at - 1] : "";
    // A short option's letter alone: "-m0a0b" holds its value.
    int shown = strncmp(before, "--", 2) == 0 ? name_length(before) : 2;
    if (before[0] == '-')
        fprintf(stderr,
                "%s: word %d of the command line, after %.*s, is no option and no option's "
                "value (%s --help)\n",
                program, at, shown, before, program);
    else
        fprintf(stderr,
                "%s: word %d of the command line is no option and no option's value (%s "
                "--help)\n",
                program, at, program);
    return 1;
}
