// Membership in either kind of collection: the is_member() built-in, registered by
// register_collection.
#pragma once

void register_collection();
