// Which messages buslisten prints: --from, --to and --msg. A message passes
// when, for each kind of filter given, it matches one of that kind's ids.
#pragma once

enum filter_kind { BY_FROM, BY_TO, BY_MSG, FILTER_KINDS };

// Room for up to most ids of each kind. 0, or -1 when memory is short.
int filters_init(int most);
// Adds an id (a message id for BY_MSG, taken as unsigned) to a kind.
void filter_add(filter_kind kind, long long id);
// Whether a message from, to, with message id msg passes.
bool filters_pass(int from, int to, unsigned msg);
