// vocabulary_words: prints the vocabulary's module names or its message
// names, one a line, each once, in the order they are registered. The build
// runs it to write the names into the shell completions, so the names live
// in vocabulary/names.cpp alone. It is a program of the build machine: in a
// cross build it is compiled with that machine's compiler, never run as
// target code.
//
// Usage: vocabulary_words modules|messages
#include "names.h"
#include "rpc_names.h"

#include <stdio.h>
#include <string.h>

enum { MOST_NAMES = 2048 };

struct word_list {
    const char *name[MOST_NAMES];
    int count;
    int unfit; // a name the completions could not offer as a plain word
};

static word_list modules, messages;

// The completions offer the names as unquoted shell words.
static bool plain_word(const char *name) {
    return *name && strspn(name, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                 "0123456789_") == strlen(name);
}

static int keep(word_list *list, const char *name) {
    if (!plain_word(name) || list->count == MOST_NAMES) {
        list->unfit = 1;
        return 0;
    }
    for (int i = 0; i < list->count; i++)
        if (strcmp(list->name[i], name) == 0) return 0;
    list->name[list->count++] = name;
    return 0;
}

int rpc_add_mod_name(int, const char *name) {
    return keep(&modules, name);
}

int rpc_add_msg_name(int, const char *name) {
    return keep(&messages, name);
}

int main(int argc, char **argv) {
    const word_list *list = nullptr;
    if (argc == 2 && strcmp(argv[1], "modules") == 0) list = &modules;
    if (argc == 2 && strcmp(argv[1], "messages") == 0) list = &messages;
    if (!list) {
        fprintf(stderr, "Usage: vocabulary_words modules|messages\n");
        return 1;
    }
    register_names();
    if (list->unfit) {
        fprintf(stderr,
                "vocabulary_words: %s: a name is empty, holds a character other than "
                "letters, digits and '_', or is one too many (%d at most)\n",
                argv[1], MOST_NAMES);
        return 1;
    }
    for (int i = 0; i < list->count; i++)
        printf("%s\n", list->name[i]);
    return fflush(stdout) != 0;
}
