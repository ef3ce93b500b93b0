#include "command_line.h"

#include <getopt.h>
#include <stdio.h>

int print_version(const char *program) {
    printf("%s %s\n", program, BUSPROBE_VERSION);
    return fflush(stdout) != 0;
}

int option_mistake(const char *program, int opt, char *const *argv) {
    const char *word = argv[optind - 1];
    if (opt == ':')
        fprintf(stderr, "%s: %s needs a value (%s --help)\n", program, word, program);
    else if (optopt)
        fprintf(stderr, "%s: unknown option '-%c' (%s --help lists them)\n", program, optopt,
                program);
    else
        fprintf(stderr, "%s: unknown option '%s' (%s --help lists them)\n", program, word, program);
    return 1;
}
