// The configuration file (--config FILE): lines "NAME VALUE" or "NAME", NAME
// a long option without its dashes. Each line becomes the argument
// "--NAME=VALUE" or "--NAME", put before the command line's own, so that
// main.cpp's table (with the broker's options of mqtt_options.h) stays the
// one place the options are defined and the command line's options, read
// later, override the file's.
#include "bridge.h"

#include <algorithm>
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

// What the new argv points into; kept for the life of the process.
static std::vector<std::string> words;
static std::vector<char *> pointers;

// The line's words, up to a word that begins with '#'.
static std::vector<std::string> split(const char *line) {
    std::vector<std::string> out;
    const char *p = line;
    for (;;) {
        p += strspn(p, " \t\r\n");
        if (!*p || *p == '#') return out;
        size_t n = strcspn(p, " \t\r\n");
        out.emplace_back(p, n);
        p += n;
    }
}

static const struct option *find_option(const struct option *options, const std::string &name) {
    for (const struct option *o = options; o->name; o++)
        if (name == o->name) return o;
    return nullptr;
}

// What is wrong with a line of a file, into said; 0 when nothing is, with
// the argument it gives into arg. Values are never repeated: a password
// may have been written where it does not belong.
static int line_mistake(const std::vector<std::string> &w, const struct option *options,
                        std::string *arg, char *said, size_t size) {
    const char *name = w[0].c_str();
    const struct option *o = find_option(options, w[0]);
    std::string undashed = w[0].substr(std::min(w[0].find_first_not_of('-'), w[0].size()));
    // A word that names no option is not repeated either: it may be the
    // password, of a password file given to --config by mistake.
    if (name[0] == '-' && find_option(options, undashed))
        snprintf(said, size, "'--%s': a name goes without its dashes (%s, not --%s)",
                 undashed.c_str(), undashed.c_str(), undashed.c_str());
    else if (name[0] == '-' || !o)
        snprintf(said, size,
                 "the line's first word is no option's name (busbridge --help lists "
                 "them)");
    else if (w[0] == "password")
        snprintf(said, size, "no password here either: give password-file, a file that holds it");
    else if (w[0] == "config" || w[0] == "help" || w[0] == "version")
        snprintf(said, size, "%s is for the command line, not a file", name);
    else if (o->has_arg == no_argument && w.size() > 1)
        snprintf(said, size, "%s takes no value", name);
    else if (o->has_arg == required_argument && w.size() < 2)
        snprintf(said, size, "%s needs a value", name);
    else if (w.size() > 2)
        snprintf(said, size, "%s takes one value, not %zu words", name, w.size() - 1);
    else {
        arg->assign("--").append(w[0]);
        if (w.size() > 1) arg->append("=").append(w[1]);
        return 0;
    }
    return -1;
}

// Appends the file's options to words: 0, or -1 said.
static int read_file(const char *path, const struct option *options) {
    FILE *f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "busbridge: cannot read the configuration file %s: %s\n", path,
                strerror(errno));
        return -1;
    }
    char *line = nullptr;
    size_t size = 0;
    int number = 0, status = 0;
    while (status == 0 && getline(&line, &size, f) >= 0) {
        number++;
        std::vector<std::string> w = split(line);
        if (w.empty()) continue;
        std::string arg;
        char said[256];
        if (line_mistake(w, options, &arg, said, sizeof said) == 0) {
            words.push_back(arg);
        } else {
            fprintf(stderr, "busbridge: %s:%d: %s\n", path, number, said);
            status = -1;
        }
    }
    if (status == 0 && ferror(f)) {
        fprintf(stderr, "busbridge: cannot read the configuration file %s: %s\n", path,
                strerror(errno));
        status = -1;
    }
    free(line);
    fclose(f);
    return status;
}

int config_args(int *argc, char ***argv, const char *shortopts, const struct option *options) {
    const struct option *config = find_option(options, "config");
    if (!config) return 0;
    // The files the command line names, found as the real reading finds
    // them (abbreviations, "--config=FILE", an option's value that merely
    // looks like --config); its mistakes are said by the real reading.
    std::vector<std::string> files;
    int saved_opterr = opterr, opt;
    opterr = 0;
    while ((opt = getopt_long(*argc, *argv, shortopts, options, nullptr)) != -1)
        if (opt == config->val && !config->flag) files.push_back(optarg);
    opterr = saved_opterr;
    optind = 0; // the real reading starts afresh
    if (files.empty()) return 0;

    words.clear();
    for (const std::string &file : files)
        if (read_file(file.c_str(), options) < 0) return -1;
    pointers.clear();
    pointers.push_back((*argv)[0]);
    for (std::string &w : words)
        pointers.push_back(&w[0]);
    for (int i = 1; i < *argc; i++)
        pointers.push_back((*argv)[i]);
    pointers.push_back(nullptr);
    *argc = (int)pointers.size() - 1;
    *argv = pointers.data();
    return 0;
}
