// Background jobs. Until the worker pool exists every job runs inline, as it does when the
// calling frame's thread mode is off.
#include "server/background.h"

#include "runtime/storage.h"
#include "runtime/utils.h"

package background_thread(background_callback callback, Var args, char *title) {
    Var result = none;
    callback(args, &result);
    free_var(args);
    free_str(title);
    return make_var_pack(result);
}
