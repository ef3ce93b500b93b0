// What busbridge and busfleet say about a mistake on their command line
// without repeating what was typed after an option's name: a password given
// to a misspelt --password ("--passwd=hunter2") or as a word of its own
// would otherwise go to the terminal, and to the journal of a service.
#pragma once

// After getopt_long returned '?' or ':' (opterr 0, optstring starting with
// ':'): one line on standard error naming the option, up to its '=', and
// where the usage is. The exit status: 1.
int option_mistake_said(const char *program, int opt, char *const *argv);
// A word that is no option and no option's value, word the one getopt_long
// left at optind: one line naming its place on the command line original
// (argv as it was before getopt_long reordered it), and the option before
// it, never the word itself. The exit status: 1.
int argument_too_many(const char *program, char *const *original, int argc, const char *word);
