// The taker of tests/server/stand_ins.h, over the server's own queue.
#include "server/stand_ins.h"

#include "server/server.h"

std::vector<Var> take_queued_anonymous_stand_in() {
    std::vector<Var> newest_first = take_values_pending_finalization();
    return {newest_first.rbegin(), newest_first.rend()};
}
