// The database codec pointed at memory instead of a file, for tests that write and read
// values, tasks and records as text.
#pragma once

#include <cstdio>
#include <string>

// While it lives, the codec writes into memory.
struct Memory_Output {
    char *text = nullptr;
    size_t size = 0;
    FILE *file;
    Memory_Output();
    ~Memory_Output();
    Memory_Output(const Memory_Output &) = delete;
    Memory_Output &operator=(const Memory_Output &) = delete;
    std::string contents();
};

// While it lives, the codec reads the text.
struct Memory_Input {
    std::string text;
    FILE *file;
    explicit Memory_Input(std::string t);
    ~Memory_Input();
    Memory_Input(const Memory_Input &) = delete;
    Memory_Input &operator=(const Memory_Input &) = delete;
    // What is left unread.
    std::string rest();
};
