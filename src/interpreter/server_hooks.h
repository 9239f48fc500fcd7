// What the interpreter needs of the server floor, declared here and defined there: the
// registration functions of the server areas, one a line, in registry order.
#pragma once

void register_server();
void register_tasks();
void register_system();
void register_background();
