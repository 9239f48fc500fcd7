// Background jobs. Until the worker pool exists every job runs inline, as it does when the
// calling frame's thread mode is off.
#include "server/background.h"

#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

package background_thread(background_callback callback, Var args, char *title) {
    Var result = none;
    callback(args, &result);
    free_var(args);
    free_str(title);
    return make_var_pack(result);
}

void make_error_map(error code, const char *msg, Var *out) {
    Var map = new_map();
    map = mapinsert(map, str_dup_var("error"), err_var(code));
    *out = mapinsert(map, str_dup_var("message"), str_dup_var(msg));
}
