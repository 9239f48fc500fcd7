// The quota hook; quotas are kept by the database's own verbs, not by the server.
#include "database/quota.h"

void incr_quota(Objid) {}
